// Distinguished names: the directory strings of their attributes as UTF-8,
// and the first common name, which is all the agent reads of a name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "x509/der.h"

namespace x509 {

// Whether `bytes` are well-formed UTF-8 (shortest forms, no surrogates,
// nothing beyond U+10FFFF).
bool validUtf8(std::span<const uint8_t> bytes);

// A directory string as UTF-8: UTF8String, PrintableString and IA5String
// (ASCII only), TeletexString (read as Latin-1), BMPString and
// UniversalString. nullopt for any other type or a malformed value.
std::optional<std::string> directoryString(const der::Element& value);

// The first common name of a Name (SEQUENCE OF SET OF AttributeTypeAndValue)
// as UTF-8; empty when it has none. Every attribute is checked for shape;
// failures read "<what>: malformed name" and "<what>: invalid common name".
base::Result<std::string> firstCommonName(const der::Element& name, std::string_view what);

}  // namespace x509
