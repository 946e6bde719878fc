// Content types by file-name extension: a few fixed entries, then the host's MIME
// database (/etc/mime.types, from Debian's media-types package).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace bugdrop::mimetypes {

// Yields the content type for ext, the extension with its dot (".png"), matched
// regardless of case: ".jpg", ".png" and ".json" from the fixed table, any other
// from /etc/mime.types (read once, on first use); "" when neither knows it or when the
// database cannot be read.
std::string typeByExtension(std::string_view ext);

// Parses text in the mime.types format ("type ext ext ..." per line, "#" comments)
// into a map from lower-case extension with its dot to type; the first line naming an
// extension wins. Never fails: lines that do not fit are skipped.
std::map<std::string, std::string> parseMimeTypes(std::string_view text);

}  // namespace bugdrop::mimetypes
