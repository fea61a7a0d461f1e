/*
 * Tests that storageSyntaxError accepts the plain storage form and refuses departures from it with
 * a telling reason. Two builders wrap a fragment in the header and root element, so that a case
 * can show just the part under test. The table of cases runs through one parameterized test that
 * also looks at the reason, while the two byte-level tests ask only whether a text is refused: one
 * overwrites each position of a good text with control bytes, the other reads its inputs from a
 * directory.
 */
#include "waymark/route/storage_syntax.hpp"

#include "testing/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace waymark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The text before `body` takes 39 bytes: 21 for the header, 16 for the root tag and two line
// feeds. Cases that cut or overwrite at byte 50 depend on this.
std::string storage(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + body + "\n</opencv_storage>\n";
}

std::string segment0(const std::string& content) {
  return storage("<segment0000>" + content + "</segment0000>");
}

struct SyntaxCase {
  // Also becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and '_'.
  const char* name;
  std::string text;
  const char* reason;  // part of the reason; nullptr: the text is of the plain form
};

// Found by GoogleTest through argument-dependent lookup, so it must stay in the namespace of
// SyntaxCase; without it a parameter would be printed as raw bytes.
void PrintTo(const SyntaxCase& c, std::ostream* os) {
  *os << c.name;
}

class StorageSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(StorageSyntax, AcceptsOnlyThePlainFormWithAReason) {
  const SyntaxCase& c = GetParam();
  const std::optional<std::string> error = storageSyntaxError(c.text);
  if (c.reason == nullptr) {
    // The streamed *error is evaluated only if the expectation fails, which is when the optional
    // holds a value.
    EXPECT_FALSE(error.has_value()) << *error;
  } else {
    // ASSERT rather than EXPECT: the next line dereferences the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr(c.reason));
  }
}

// With segment0, bytes 39 to 51 are the opening tag. Truncated keeps bytes 0 to 49 and so ends
// inside the name; NulByte overwrites byte 50, the name's last digit, so the zero byte is met
// where '>' is expected. In NestedTooDeep the root, segment, a and b fill depths 1 to 4, and <c>
// is one too many.
INSTANTIATE_TEST_SUITE_P(
    Texts, StorageSyntax,
    ::testing::Values(
        SyntaxCase{"WriterOutput",
                   segment0("\n  <!-- KeyPoint 000000 -->\n  1.5e+02 2. 1 21 -3.25e-01 800."),
                   nullptr},
        SyntaxCase{"EmptyNodeAndNestedValues", storage("<a></a><b><_>1 2</_><_>3</_></b>"),
                   nullptr},
        SyntaxCase{"IntExtremes", segment0("-2147483648 +2147483647 0 -0"), nullptr},
        SyntaxCase{"IntBeyondTheIntRange", segment0("1 2147483648"), "int range"},
        SyntaxCase{"IntBelowTheIntRange", segment0("1 -2147483649"), "int range"},
        SyntaxCase{"ElevenDigits", segment0("10000000000"), "int range"},
        // Would read as octal 8.
        SyntaxCase{"IntWithALeadingZero", segment0("1 010 3"), "leading zero"},
        SyntaxCase{"HexadecimalValue", segment0("1 0x10 3"), "hexadecimal"},
        SyntaxCase{"QuotedValue", segment0("\"1.5\" 2"), "expected form"},
        SyntaxCase{"ValuesAndElementsMixed", segment0("<_>1 2</_> 3"), "values and elements mixed"},
        SyntaxCase{"ValueAtTheTopLevel", storage("3"), "values and elements mixed"},
        SyntaxCase{"NestedTooDeep", segment0("<a><b><c>1</c></b></a>"), "too deep"},
        SyntaxCase{"Attribute", storage("<segment0000 type_id=\"x\">1</segment0000>"),
                   "expected form"},
        SyntaxCase{"LineBreaksInTheHeader",
                   "<?xml version=\r\r\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n",
                   "expected form"},
        SyntaxCase{"Truncated", segment0("1 2 3").substr(0, 50), "ends early"},
        SyntaxCase{"UnterminatedComment", storage("<!-- no end"), "ends early"},
        SyntaxCase{"MismatchedTag", storage("<segment0000>1 2</segment0001>"),
                   "mismatched closing tag"},
        SyntaxCase{"TextAfterTheRoot", segment0("1") + "1 2 3", "after the root"},
        SyntaxCase{"EmptyText", "", "it is empty"},
        SyntaxCase{"NotXml", "segment0000: [1, 2, 3]\n", "not an XML file storage"},
        SyntaxCase{"YamlStorage", "%YAML:1.0\n---\nsegment0000: [1., 2.]\n",
                   "not an XML file storage"},
        SyntaxCase{"XmlWithoutHeader", "<opencv_storage><segment0000>1</segment0000>",
                   "not an XML file storage"},
        SyntaxCase{"NameTooLong",
                   storage("<" + std::string(256, 'a') + ">1</" + std::string(256, 'a') + ">"),
                   "name too long"},
        SyntaxCase{"NonAsciiInAComment", storage("<!-- h\xc3\xb6st -->"), "comment"},
        SyntaxCase{"NulByte", segment0("1 2").replace(50, 1, 1, '\0'), "control characters"},
        SyntaxCase{"ControlCharacter", segment0("1\x01"), "control characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StorageSyntaxBytes, AControlCharacterAnywhereIsRefused) {
  const std::string good = storage("<segmentNum>3</segmentNum>");
  // Were the unchanged text refused, the loop below would pass without proving anything.
  ASSERT_FALSE(storageSyntaxError(good).has_value());
  // Tab, line feed and carriage return are white space; the other bytes below
  // 0x20 are refused at any position (the parser must never see them).
  for (const char bad : {'\0', '\x01', '\x1f', '\x0b'}) {
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = bad;
      // The reason is not compared because it varies with the position: a bad byte inside the
      // header is reported as a wrong form at byte 0, where the header's comparison starts.
      EXPECT_TRUE(storageSyntaxError(text).has_value()) << "byte " << int(bad) << " at " << at;
    }
  }
  std::string spaced = good;
  // Replaces only the '3'; the '<' in the search pins the match to the value before the closing
  // tag.
  spaced.replace(spaced.find("3<"), 1, "\t3\r\n");
  EXPECT_FALSE(storageSyntaxError(spaced).has_value());
}

TEST(StorageSyntaxBytes, InputsThatOnceCrashedTheParserAreRefused) {
  // Inputs found by fuzz_route_store; each crashed the library's parser.
  const fs::path regressions =
      testdata::projectSourceDir() / "waymark/route/testdata/storage_syntax_fuzz";
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(regressions)) {
    // Binary mode keeps line breaks and control bytes as they are on disk.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(storageSyntaxError(text.str()).has_value()) << entry.path();
    ++files;
  }
  // An empty directory would otherwise let the test pass with nothing checked.
  EXPECT_GT(files, 0) << "no regression inputs in " << regressions;
}

}  // namespace
}  // namespace waymark
