#pragma once

#include <string>
#include <system_error>

namespace olvex {

// The text the user sees for a system or Asio error. The texts are our own and fixed: a new Boost
// or C library never changes what the UI shows, so the wording comes from a table keyed by the
// error's category and value, never from the category's message().
//
// Errno values (the generic and system categories) and Asio's own categories are known; Asio's
// are told apart by category name, so this layer needs no Asio header (a boost::system::error_code
// converts to std::error_code and keeps its category's name). A code outside the table names its
// number instead: "system error 1234", or "asio.misc error 9" for a category other than errno's.
[[nodiscard]] std::string system_error_text(const std::error_code& ec);

}  // namespace olvex
