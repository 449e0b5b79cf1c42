// The console's page files, built into the program from web/assets.
#pragma once

#include <cstddef>

namespace vweb {

struct Asset {
    const char *path;  // "/index.html"
    const char *type;  // Content-Type
    const unsigned char *data;
    std::size_t size;
};

extern const Asset ASSETS[];
extern const std::size_t ASSET_COUNT;

}  // namespace vweb
