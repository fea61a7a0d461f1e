// matcher-recall: how often the approximate two-nearest searches find the true
// nearest descriptor, on real frame pairs.
//
//   matcher-recall [--data DIR] [--builds N] [--leaf-rows L] [--checks C]
//
// DIR is the shared test data folder (default ../shared/data). The pairs:
//   office-route  rgb/rgbK.jpg against rgb/rgb(K+G).jpg for G = 1 and 10
//                 (the later frame is the query set, as in both phases)
//   grief-michigan  each location's time 01 against each later time
// SURF features with the phases' parameters. For every pair the exact two
// nearest (every indexed row compared) are the reference; each approximate
// search is built N times (default 10): OpenCV's FLANN (cv::flann::Index,
// KDTreeIndexParams(4), SearchParams(C)) after cv::theRNG() set to 1..N, and
// our KdForest (4 trees, C checks, L rows per leaf, default 1) with seeds
// 1..N, C = 64 by default; "kdtree/index" is the forest the correspondence
// search itself builds, which always compares 64.
//
// Printed per data set and search: recall, the share of query rows whose
// reported nearest lies at the true nearest distance; pairs, the share of the
// exact search's ratio-test pairs that the search also gives; extra, its
// pairs that the exact search does not give, as a share of the exact pairs.
// Exit status: 0 on success, 2 on a usage error, 1 when no image was found.

#include "waymark/features/correspondence.hpp"
#include "waymark/features/descriptor_distance.hpp"
#include "waymark/features/kd_forest.hpp"
#include "waymark/features/surf.hpp"

#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ImagePair {
  std::string set;
  fs::path indexed, query;
};

std::vector<ImagePair> findPairs(const fs::path& data) {
  std::vector<ImagePair> pairs;
  const fs::path office = data / "office-route" / "rgb";
  for (int gap : {1, 10}) {
    for (int k = 1; k + gap <= 60; ++k) {
      const fs::path a = office / ("rgb" + std::to_string(k) + ".jpg");
      const fs::path b = office / ("rgb" + std::to_string(k + gap) + ".jpg");
      if (fs::exists(a) && fs::exists(b))
        pairs.push_back({"office gap " + std::to_string(gap), a, b});
    }
  }
  const fs::path grief = data / "grief-michigan";
  for (int location = 1; location <= 2; ++location) {
    char first[32];
    std::snprintf(first, sizeof first, "01%02d.png", location);
    for (int time = 2; time <= 12; ++time) {
      char later[32];
      std::snprintf(later, sizeof later, "%02d%02d.png", time, location);
      if (fs::exists(grief / first) && fs::exists(grief / later))
        pairs.push_back({"grief-michigan", grief / first, grief / later});
    }
  }
  return pairs;
}

cv::Mat descriptorsOf(const fs::path& image) {
  const cv::Mat frame = cv::imread(image.string(), cv::IMREAD_COLOR);
  if (frame.empty()) return {};
  cv::Mat grey;
  waymark::FeatureSet features;
  waymark::extractFeatures(frame, grey, waymark::makeSurfParams(), features);
  return features.descriptors;
}

// Nearest and second nearest row per query row, and their squared distances.
struct Neighbours {
  std::vector<int> first, second;
  std::vector<float> dist0, dist1;
};

Neighbours fromMats(const cv::Mat& indices, const cv::Mat& dists) {
  Neighbours n;
  for (int i = 0; i < indices.rows; ++i) {
    n.first.push_back(indices.at<int>(i, 0));
    n.second.push_back(indices.at<int>(i, 1));
    n.dist0.push_back(dists.at<float>(i, 0));
    n.dist1.push_back(dists.at<float>(i, 1));
  }
  return n;
}

struct Tally {
  long queries = 0, found = 0, exactPairs = 0, sharedPairs = 0, extraPairs = 0;
  void add(const Tally& o) {
    queries += o.queries;
    found += o.found;
    exactPairs += o.exactPairs;
    sharedPairs += o.sharedPairs;
    extraPairs += o.extraPairs;
  }
};

Tally compare(const cv::Mat& query, const cv::Mat& indexed, const Neighbours& exact,
              const Neighbours& approx) {
  Tally t;
  for (int i = 0; i < query.rows; ++i) {
    ++t.queries;
    const int row = approx.first[i];
    // Distances by our own kernel for both, so that FLANN's summation order
    // does not count against it at a tie.
    if (row >= 0 && row < indexed.rows &&
        waymark::squaredDistance(query.ptr<float>(i), indexed.ptr<float>(row), query.cols) ==
            exact.dist0[i])
      ++t.found;
    const bool exactPair = exact.dist0[i] < 0.6 * exact.dist1[i];
    const bool approxPair = approx.dist0[i] < 0.6 * approx.dist1[i];
    if (exactPair) ++t.exactPairs;
    if (exactPair && approxPair && row == exact.first[i]) ++t.sharedPairs;
    if (approxPair && !(exactPair && row == exact.first[i])) ++t.extraPairs;
  }
  return t;
}

int usage() {
  std::fprintf(stderr,
               "usage: matcher-recall [--data DIR] [--builds N] [--leaf-rows L] [--checks C]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = "../shared/data";
  int builds = 10;
  int leafRows = 1;
  int checks = 64;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (a + 1 >= argc) return usage();
    if (arg == "--data")
      data = argv[++a];
    else if (arg == "--builds")
      builds = std::atoi(argv[++a]);
    else if (arg == "--leaf-rows")
      leafRows = std::atoi(argv[++a]);
    else if (arg == "--checks")
      checks = std::atoi(argv[++a]);
    else
      return usage();
  }
  if (builds < 1 || leafRows < 1 || checks < 1) return usage();

  const std::vector<ImagePair> pairs = findPairs(data);
  if (pairs.empty()) {
    std::fprintf(stderr, "matcher-recall: no image pairs under %s\n", data.string().c_str());
    return 1;
  }

  const std::vector<std::string> searches = {"flann", "kdtree", "kdtree/index"};
  std::map<std::string, std::map<std::string, Tally>> tallies;  // set -> search -> tally
  std::vector<std::string> setOrder;
  std::map<fs::path, cv::Mat> cache;
  auto descriptors = [&](const fs::path& p) -> const cv::Mat& {
    auto it = cache.find(p);
    if (it == cache.end()) it = cache.emplace(p, descriptorsOf(p)).first;
    return it->second;
  };

  for (const ImagePair& pair : pairs) {
    const cv::Mat& indexed = descriptors(pair.indexed);
    const cv::Mat& query = descriptors(pair.query);
    if (indexed.rows < 2 || query.rows < 1) continue;
    if (tallies.find(pair.set) == tallies.end()) setOrder.push_back(pair.set);

    Neighbours exact;
    for (int i = 0; i < query.rows; ++i) {
      const waymark::TwoNearest t = waymark::exactTwoNearest(query.ptr<float>(i), indexed);
      exact.first.push_back(t.index[0]);
      exact.second.push_back(t.index[1]);
      exact.dist0.push_back(t.dist[0]);
      exact.dist1.push_back(t.dist[1]);
    }

    for (int b = 1; b <= builds; ++b) {
      // OpenCV's search keeps its branch heap per thread and only ever
      // enlarges it, so a thread that searched a larger set before keeps more
      // branches. A thread of its own gives every search the heap of a fresh
      // program (cv::theRNG() is per thread too).
      cv::Mat indices, dists;
      std::thread([&] {
        cv::theRNG().state = static_cast<std::uint64_t>(b);
        cv::flann::Index flann(indexed, cv::flann::KDTreeIndexParams(4));
        flann.knnSearch(query, indices, dists, 2, cv::flann::SearchParams(checks));
      }).join();
      tallies[pair.set]["flann"].add(compare(query, indexed, exact, fromMats(indices, dists)));

      const waymark::KdForest forest(indexed, 4, static_cast<std::uint64_t>(b), leafRows);
      waymark::KdForest::Scratch scratch;
      Neighbours ours;
      for (int i = 0; i < query.rows; ++i) {
        waymark::TwoNearest t;
        forest.searchTwoNearest(query.ptr<float>(i), checks, t, scratch);
        ours.first.push_back(t.index[0]);
        ours.second.push_back(t.index[1]);
        ours.dist0.push_back(t.dist[0]);
        ours.dist1.push_back(t.dist[1]);
      }
      tallies[pair.set]["kdtree"].add(compare(query, indexed, exact, ours));
    }
    const waymark::DescriptorIndex index(indexed, waymark::Matcher::kKdTree);
    cv::Mat indices, dists;
    index.searchTwoNearest(query, indices, dists);
    tallies[pair.set]["kdtree/index"].add(compare(query, indexed, exact, fromMats(indices, dists)));
  }

  std::printf("%-16s %-13s %9s %8s %8s %8s\n", "set", "search", "queries", "recall", "pairs",
              "extra");
  std::map<std::string, Tally> all;
  auto print = [](const std::string& set, const std::string& search, const Tally& t) {
    std::printf("%-16s %-13s %9ld %8.4f %8.4f %8.4f\n", set.c_str(), search.c_str(), t.queries,
                static_cast<double>(t.found) / static_cast<double>(t.queries),
                static_cast<double>(t.sharedPairs) / static_cast<double>(t.exactPairs),
                static_cast<double>(t.extraPairs) / static_cast<double>(t.exactPairs));
  };
  for (const std::string& set : setOrder) {
    for (const std::string& search : searches) {
      const Tally& t = tallies[set][search];
      print(set, search, t);
      all[search].add(t);
    }
  }
  for (const std::string& search : searches) print("all", search, all[search]);
  return 0;
}
