// How the correspondence search finds the two nearest indexed descriptors of
// every query descriptor.
#pragma once

#include <string_view>

namespace waymark {

enum class Matcher {
  // Our randomized KD-trees (kd_forest.hpp): 4 trees, at most 64 distinct
  // indexed rows compared per query. The trees depend only on the indexed
  // rows, so a run gives the same pairs every time.
  kKdTree,
  // OpenCV's FLANN randomized KD-trees with the same parameters (4 trees, 64
  // checks). Its trees depend on cv::theRNG(), that is on how many indexes
  // the thread has built before.
  kFlann,
  // Every indexed row compared (descriptor_distance.hpp): the true two
  // nearest, ties to the lower row, the same on every machine.
  kExact,
};

// The matcher used where none is chosen.
constexpr Matcher kDefaultMatcher = Matcher::kKdTree;

// "kdtree", "flann", "exact".
constexpr const char* matcherName(Matcher matcher) {
  switch (matcher) {
    case Matcher::kKdTree:
      return "kdtree";
    case Matcher::kFlann:
      return "flann";
    case Matcher::kExact:
      return "exact";
  }
  return "?";
}

// The matcher of one of the names above; false (and `matcher` untouched) for
// any other text.
constexpr bool parseMatcher(std::string_view name, Matcher& matcher) {
  for (Matcher m : {Matcher::kKdTree, Matcher::kFlann, Matcher::kExact}) {
    if (name == matcherName(m)) {
      matcher = m;
      return true;
    }
  }
  return false;
}

}  // namespace waymark
