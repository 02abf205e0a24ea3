// other_layer - another vendor's layer put over whatever the catalogue holds, as a user's
// later install of some other product would: our checks must see it and put ours back on top.
#pragma once

#include "platform/winsock/catalog.h"

#include <string>

namespace wstest {

inline winsock::CatalogStatus installOtherLayer() {
    winsock::LayerSpec other;
    other.layerId = {0x88888888, 0, 0, {1}};
    other.chainId = {0x88888888, 0, 0, {2}};
    other.name = "Other Layer";
    other.path = "/opt/other/libother.so";
    return winsock::updateCatalog(
        [&other](winsock::Catalog& c, std::string* why) { return c.installLayer(other, why); });
}

} // namespace wstest
