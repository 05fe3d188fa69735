// Another app instance on one data folder, for the site store's tests: a process of its own that
// opens a core on the folder through the door, prints "ready" once the core has read the saved
// sites, and, when a line arrives on its input, saves `count` new sites named "{prefix} {i}" one
// after the other. Any refusal ends it with status 1 and the reply on its error output.
//
//   olvex_sites_helper <data folder> <prefix> <count>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "olvex.h"

namespace {

using nlohmann::json;

json call(const json& request) {
    char* reply = olvex_call(request.dump().c_str());
    json out = json::parse(reply);
    olvex_free(reply);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: olvex_sites_helper <data folder> <prefix> <count>\n";
        return 2;
    }
    const std::string prefix = argv[2];
    const int count = std::stoi(argv[3]);
    json opened = call({{"method", "open"}, {"params", {{"dataDir", argv[1]}}}});
    if (!opened.contains("ok")) {
        std::cerr << opened.dump() << "\n";
        return 1;
    }
    const json core = opened["ok"];
    std::cout << "ready" << std::endl;
    std::string go;
    if (!std::getline(std::cin, go)) return 3;
    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        json site = {{"id", ""},          {"name", prefix + " " + std::to_string(i)},
                     {"protocol", "sftp"}, {"host", "example.com"},
                     {"port", 22},         {"username", "me"},
                     {"auth", "password"}, {"initialPath", ""},
                     {"pasvOnly", false}};
        json saved = call({{"method", "sites.save"}, {"core", core}, {"params", {{"site", site}}}});
        if (!saved.contains("ok")) {
            std::cerr << saved.dump() << "\n";
            status = 1;
        }
    }
    call({{"method", "close"}, {"core", core}});
    return status;
}
