// provider_ids - the identities of the system's own providers in the catalogue.
#pragma once

#include "platform/winsock/spi.h"

namespace winsock {

// The base provider built into the socket layer (all four base entries).
inline constexpr GUID kBaseProviderGuid = {
    0x8b15e413, 0x2137, 0x4348, {0xa6, 0x21, 0x7c, 0x8e, 0x48, 0x77, 0x2b, 0xa2}};

// The mail-protection layer (RuvLSP): its own (layered) entry ...
inline constexpr GUID kLayerProviderGuid = {
    0xb569811c, 0xa3e5, 0x4d2f, {0xaf, 0x6b, 0x20, 0xd3, 0x30, 0x53, 0x2a, 0xd6}};
// ... and its protocol chains, which carry an identity of their own so that the
// first entry with the layer's identity is always the layer's own entry.
inline constexpr GUID kLayerChainGuid = {
    0xc9bd33b3, 0x55e6, 0x40f1, {0xa3, 0xcc, 0xad, 0xe6, 0xfe, 0x40, 0x02, 0xae}};

// The layer's entry name; the tray program recognises its own provider by the
// word "Veltrane" in the listing.
inline constexpr const char* kLayerProviderName = "Veltrane Mailvane Layered Provider";
// The layer's library file, beside LayerSetup in the program folder.
inline constexpr const char* kLayerLibraryName = "libRuvLSP.so";

} // namespace winsock
