// Lexical path cleaning, for request paths and for paths joined under the store root.
#pragma once

#include <string>
#include <string_view>

namespace bugdrop {

// Yields the lexically cleaned form of a slash-separated path: runs of '/' become
// one, "." elements go, ".." removes itself and the element before it (at the root
// it just goes, at the start of a relative path it stays), no trailing '/' except for
// "/" itself; "" becomes ".". Only '/' separates elements; a backslash is an ordinary
// byte.
std::string cleanPath(std::string_view path);

// True when cleanPath(path) == path, found without building the cleaned form.
bool isCleanPath(std::string_view path);

}  // namespace bugdrop
