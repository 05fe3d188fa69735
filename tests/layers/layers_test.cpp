// The core's layers include only the layers below them, and each foreign library stays in the
// layers that need it. The rules are docs/architecture.md's; a line that breaks one fails here with
// its file and line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The core layers each layer may include besides itself.
const std::map<std::string, std::set<std::string>>& allowed_layers() {
    static const std::map<std::string, std::set<std::string>> rules = {
        {"base", {}},
        {"proto", {"base"}},
        {"runtime", {"base"}},
        {"trust", {"base", "runtime"}},
        {"ssh", {"base", "runtime", "trust"}},
        {"session", {"base", "runtime"}},
        {"sftp", {"base", "proto", "runtime", "trust", "ssh", "session"}},
        {"ftp", {"base", "proto", "runtime", "trust", "session"}},
        {"transfer", {"base", "runtime", "session"}},
        {"service", {"base", "proto", "runtime", "trust", "ssh", "session", "sftp", "ftp", "transfer"}},
        {"api", {"base", "proto", "runtime", "trust", "ssh", "session", "sftp", "ftp", "transfer", "service"}},
    };
    return rules;
}

// A foreign library by the prefix of its headers, and the layers that may include it.
struct Library {
    std::string_view prefix;
    std::set<std::string> layers;
};

const std::vector<Library>& libraries() {
    static const std::vector<Library> libs = {
        {"libssh/", {"ssh", "sftp"}},
        {"openssl/", {"trust", "ssh", "ftp", "service"}},
        {"nlohmann/", {"service", "api"}},
        // Asio, and the rest of Boost with it, from the runtime up.
        {"boost/", {"runtime", "trust", "ssh", "session", "sftp", "ftp", "transfer", "service", "api"}},
    };
    return libs;
}

// The layer of a path under core/, or nothing for a file outside every layer.
std::optional<std::string> layer_of(std::string_view relative) {
    if (!relative.starts_with("core/")) return std::nullopt;
    relative.remove_prefix(5);
    auto slash = relative.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(relative.substr(0, slash));
}

struct Include {
    std::string target;  // between the quotes or the angle brackets
    bool angled = false;
    int line = 0;
};

std::vector<Include> includes_of(const fs::path& file) {
    std::vector<Include> out;
    std::ifstream in(file);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        std::string_view s(text);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        if (!s.starts_with("#")) continue;
        s.remove_prefix(1);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        if (!s.starts_with("include")) continue;
        s.remove_prefix(7);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        if (s.empty() || (s.front() != '"' && s.front() != '<')) continue;
        const char close = s.front() == '"' ? '"' : '>';
        auto end = s.find(close, 1);
        if (end == std::string_view::npos) continue;
        out.push_back({std::string(s.substr(1, end - 1)), close == '>', n});
    }
    return out;
}

// Every break of the rules in the files below `root`/core, one line each: "file:line: why".
std::vector<std::string> violations(const fs::path& root) {
    std::vector<std::string> found;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "core")) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".hpp" || ext == ".cpp" || ext == ".h")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string rel = fs::relative(file, root).generic_string();
        const auto layer = layer_of(rel);
        if (!layer || !allowed_layers().contains(*layer)) {
            found.push_back(rel + ": the file is in no layer");
            continue;
        }
        const auto& may = allowed_layers().at(*layer);
        for (const auto& inc : includes_of(file)) {
            const std::string where = rel + ":" + std::to_string(inc.line) + ": ";
            if (!inc.angled) {
                const auto target = layer_of(inc.target);
                if (!target) continue;
                if (*target != *layer && !may.contains(*target))
                    found.push_back(where + "core/" + *layer + " may not include " + inc.target);
                continue;
            }
            for (const auto& lib : libraries()) {
                if (inc.target.starts_with(lib.prefix) && !lib.layers.contains(*layer))
                    found.push_back(where + "core/" + *layer + " may not include <" + inc.target + ">");
            }
        }
    }
    return found;
}

TEST(LayerIncludes, EveryIncludeKeepsToTheLayerRules) {
    for (const auto& v : violations(OLVEX_SOURCE_DIR)) ADD_FAILURE() << v;
}

TEST(LayerIncludes, TheCheckSeesAnUpwardInclude) {
    // A tree of two files, one of which reaches up: the check must name it.
    const fs::path root = fs::temp_directory_path() / ("olvex-layers-" + std::to_string(::getpid()));
    fs::create_directories(root / "core/transfer");
    fs::create_directories(root / "core/base");
    std::ofstream(root / "core/transfer/job.cpp") << "#include <string>\n#include \"core/ftp/session.hpp\"\n";
    std::ofstream(root / "core/base/utf8.cpp") << "#include \"core/base/utf8.hpp\"\n#include <openssl/evp.h>\n";
    const auto found = violations(root);
    fs::remove_all(root);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], "core/base/utf8.cpp:2: core/base may not include <openssl/evp.h>");
    EXPECT_EQ(found[1], "core/transfer/job.cpp:2: core/transfer may not include core/ftp/session.hpp");
}

}  // namespace
