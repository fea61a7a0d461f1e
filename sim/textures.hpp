// Textures made in code, so that a world renders with no image files at all.
//
// Every generator is deterministic for a seed. Kinds:
//   carpet  low-contrast beige fibre noise: a floor the free-floor navigator
//           can grow a region on (neighbouring texels differ by far less than
//           its colour range);
//   blobs   ellipses, rectangles and rings of many colours and sizes on grey:
//           plenty of SURF blobs at every scale, for walls;
//   bricks  a brick bond with jittered colours and dark mortar;
//   panels  large plain panels with thin frames and a few posters.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace sim {

// A `size` x `size` CV_8UC3 texture of `kind`. Returns an empty Mat for an
// unknown kind.
cv::Mat proceduralTexture(const std::string& kind, std::uint64_t seed, int size = 512);

// A seed derived from a text (FNV-1a), for fall-back textures named by a file.
std::uint64_t seedFromText(const std::string& text);

}  // namespace sim
