#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace olvex::test {

// Lower-case hexadecimal SHA-256 of `data`.
[[nodiscard]] std::string sha256_hex(std::string_view data);
// Relative path to SHA-256 of every regular file under `root`.
[[nodiscard]] std::map<std::string, std::string> tree_digests(const std::filesystem::path& root);

}  // namespace olvex::test
