/*
 * Maps a flavour to its display name and its service name; only Pilot gets the pilot names.
 */
#include "product/build_info.h"

namespace product {

std::string_view flavorName(Flavor f) { return f == Flavor::Pilot ? "pilot" : "product"; }

std::string_view serviceName(Flavor f) {
  return f == Flavor::Pilot ? "dRAVixNativePilot" : "dRAVixAgent";
}

}  // namespace product
