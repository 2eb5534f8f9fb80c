// Another process refreshing the same user's token: "refresh <base URL> <ready file> <result file>"
// writes the ready file, refreshes through the registry's token store and writes the result code.
#include <fstream>
#include <iostream>
#include <string>

#include "platform/Text.h"
#include "printjobs/cloud/OAuthHandler.h"
#include "printjobs/cloud/RegistryTokenCache.h"

int main(int argc, char** argv)
{
    if (argc != 5 || std::string(argv[1]) != "refresh") {
        std::cerr << "usage: token_refresh_peer refresh <base URL> <ready file> <result file>\n";
        return 2;
    }
    std::ofstream(argv[3]) << "ready\n";
    int code = -1;
    try {
        KelvoaOAuthHandler handler(platform::W(argv[2]), u"", u"client-id-1", u"secret", u"printing accounts");
        RegistryTokenCache cache;
        code = handler.RefreshExpiredToken(cache);
    } catch (const std::exception& e) {
        std::cerr << "token_refresh_peer: " << e.what() << "\n";
    }
    std::ofstream(std::string(argv[4]) + ".tmp") << code << "\n";
    std::rename((std::string(argv[4]) + ".tmp").c_str(), argv[4]);
    return 0;
}
