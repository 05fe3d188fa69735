#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/base/error.hpp"
#include "core/base/system_error.hpp"

namespace olvex {
namespace {

namespace asio = boost::asio;

// A category that words its errors its own way, under a name of our choosing: the text must come
// from the name and the value, never from message().
class WordyCategory : public std::error_category {
public:
    explicit WordyCategory(const char* name) : name_(name) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int) const override { return "the library's own words"; }

private:
    const char* name_;
};

const WordyCategory posing_as_misc("asio.misc");
const WordyCategory posing_as_system("system");
const WordyCategory unknown_category("olvex.test");

TEST(SystemErrorTest, FixedTextForEachCode) {
    struct Case {
        std::string_view name;
        std::error_code ec;
        std::string_view text;
    };
    const Case cases[] = {
        // errno values, through the generic and the system category alike.
        {"ENOENT generic", std::make_error_code(std::errc::no_such_file_or_directory), "No such file or directory"},
        {"ENOENT system", std::error_code(ENOENT, std::system_category()), "No such file or directory"},
        {"EISDIR", std::error_code(EISDIR, std::system_category()), "Is a directory"},
        {"EBADF", std::error_code(EBADF, std::system_category()), "Bad file descriptor"},
        {"EACCES", std::error_code(EACCES, std::system_category()), "permission denied"},
        {"ENOSPC", std::make_error_code(std::errc::no_space_on_device), "no space left on the device"},
        {"ENOTDIR", std::make_error_code(std::errc::not_a_directory), "not a directory"},
        {"EEXIST", std::error_code(EEXIST, std::system_category()), "the file already exists"},
        {"EROFS", std::error_code(EROFS, std::system_category()), "the file system is read-only"},
        {"EIO", std::error_code(EIO, std::system_category()), "input/output error"},
        // Asio's codes as the sockets and the resolver give them, converted from Boost's error_code.
        {"connection_refused", boost::system::error_code(asio::error::connection_refused), "connection refused"},
        {"connection_reset", boost::system::error_code(asio::error::connection_reset), "connection reset by the server"},
        {"connection_aborted", boost::system::error_code(asio::error::connection_aborted), "the connection was aborted"},
        {"broken_pipe", boost::system::error_code(asio::error::broken_pipe), "broken pipe"},
        {"timed_out", boost::system::error_code(asio::error::timed_out), "the connection timed out"},
        {"network_unreachable", boost::system::error_code(asio::error::network_unreachable), "the network is unreachable"},
        {"host_unreachable", boost::system::error_code(asio::error::host_unreachable), "no route to the host"},
        {"operation_aborted", boost::system::error_code(asio::error::operation_aborted), "the operation was cancelled"},
        {"not_connected", boost::system::error_code(asio::error::not_connected), "not connected"},
        {"host_not_found", boost::system::error_code(asio::error::host_not_found), "the host name could not be resolved"},
        {"host_not_found_try_again", boost::system::error_code(asio::error::host_not_found_try_again),
         "the host name could not be resolved for now; try again later"},
        {"no_data", boost::system::error_code(asio::error::no_data), "the host name has no address"},
        {"service_not_found", boost::system::error_code(asio::error::service_not_found), "the service is not known"},
        {"eof", boost::system::error_code(asio::error::eof), "the server closed the connection"},
        {"already_open", boost::system::error_code(asio::error::already_open), "already open"},
        {"stream_truncated", boost::system::error_code(asio::ssl::error::stream_truncated),
         "the server closed the connection without ending TLS"},
        // Matched by the category's name and the value, whatever message() says.
        {"a category named asio.misc", std::error_code(2, posing_as_misc), "the server closed the connection"},
        {"a category named system", std::error_code(ECONNREFUSED, posing_as_system), "connection refused"},
        // Outside the table: the number, never the library's text.
        {"unknown errno", std::error_code(4000, std::system_category()), "system error 4000"},
        {"unknown Asio value", std::error_code(99, posing_as_misc), "asio.misc error 99"},
        {"unknown category", std::error_code(7, unknown_category), "olvex.test error 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(system_error_text(c.ec), c.text);
        // The constructors keep their kind and put the fixed text after the context.
        const std::string expected = "ctx: " + std::string(c.text);
        EXPECT_EQ(Error::io("ctx", c.ec), Error(ErrorKind::Io, expected));
        EXPECT_EQ(Error::network("ctx", c.ec), Error(ErrorKind::Network, expected));
    }
}

TEST(SystemErrorTest, ErrnoFormTakesTheSameTexts) {
    EXPECT_EQ(Error::io_errno("saving sites", ENOSPC), Error(ErrorKind::Io, "saving sites: no space left on the device"));
    EXPECT_EQ(Error::io_errno("reading x", 4000), Error(ErrorKind::Io, "reading x: system error 4000"));
}

}  // namespace
}  // namespace olvex
