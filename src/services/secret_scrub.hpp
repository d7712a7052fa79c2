// Takes secrets out of free text before it leaves the machine in a crash report: passwords in SQL (the
// adapters' MaskSecrets), in connection strings and addresses (user:password@...), in key=value settings
// (password=, token=, api_key=, ...), bearer tokens, API keys and long hexadecimal keys all read "xxxxx".
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talvin::services {

std::string ScrubSecrets(std::string_view text);

}  // namespace talvin::services
