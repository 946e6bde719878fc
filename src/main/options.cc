#include "main/options.h"

#include <array>
#include <optional>

#include "main/version.h"
#include "platform/core/strings.h"

namespace bugdrop::start {
namespace {

struct flagDef {
  std::string_view name;
  std::string options::*field;
  std::string_view usage;
};

// In name order, the order of the usage text.
constexpr std::array kFlags = {
    flagDef{"config", &options::configPath,
            "The path to the config file. For more information, see the config file in this "
            "repository."},
    flagDef{"listen", &options::bindAddr, "The port to listen on."},
};

const flagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The words a boolean option takes after "=": 1, t, true and 0, f, false, in the
// casings t/T, true/TRUE/True.
std::optional<bool> flagBool(std::string_view v) {
  // clang-format off
  constexpr std::array<std::pair<std::string_view, bool>, 12> kWords = {{
      {"1", true}, {"t", true}, {"T", true}, {"true", true}, {"TRUE", true}, {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
  }};
  // clang-format on
  for (const auto& [word, value] : kWords) {
    if (v == word) return value;
  }
  return std::nullopt;
}

std::unexpected<optionsExit> failure(std::string message, std::string_view program) {
  return std::unexpected(optionsExit{message + "\n" + usage(program), 2});
}

}  // namespace

std::expected<options, optionsExit> parseOptions(std::span<const std::string_view> args) {
  options out;
  std::string_view program = args.empty() ? std::string_view{} : args[0];
  bool show_version = false;
  std::size_t i = 1;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone is an argument, not an option
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(s), program);
    }
    ++i;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "version") {
      // A boolean never takes the next argument: "-version x" stops at x.
      std::optional<bool> on = value ? flagBool(*value) : true;
      if (!on) {
        return failure("-version takes true or false, not " + backslashQuoted(*value), program);
      }
      show_version = *on;
      continue;
    }
    const flagDef* f = findFlag(name);
    if (!f) {
      if (name == "h" || name == "help") return std::unexpected(optionsExit{usage(program), 0});
      return failure("flag provided but not defined: -" + std::string(name), program);
    }
    // A string option takes the next argument whatever it looks like, so
    // "-config -listen" names a file called "-listen".
    if (!value && i < args.size()) value = args[i++];
    if (!value) return failure("flag needs an argument: -" + std::string(name), program);
    out.*(f->field) = std::string(*value);
  }
  if (show_version) return std::unexpected(optionsExit{versionLine(), 0, true});
  return out;
}

std::string versionLine() {
  return "bugdrop " + std::string(version()) + " (" + std::string(revision()) + ")\n";
}

std::string usage(std::string_view program) {
  options defaults;
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + " string\n";
    out += "    \t" + std::string(f.usage) + " (default " + backslashQuoted(defaults.*(f.field)) +
           ")\n";
  }
  return out;
}

}  // namespace bugdrop::start
