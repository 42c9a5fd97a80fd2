// Writes the character tables of src/core/unicode_props.cpp as C++ source,
// from the ICU of the machine that builds: the simple lower-case mapping, the
// White_Space property and the format characters (general category Cf) that
// Unicode 13.0 had assigned. Run at build time, natively even in a cross
// build, so that no build of the project carries ICU itself.
//
//   orvalis-unicode-tables OUTPUT.cpp
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uclean.h>
#include <unicode/uversion.h>

namespace {

constexpr UChar32 kLastCodePoint = 0x10FFFF;

struct Range {
  UChar32 first, last;
};

// Code points first, first + stride, ... up to last map to themselves plus
// delta; the ones in between map to themselves.
struct CaseRun {
  UChar32 first, last;
  std::int32_t delta;
  int stride;
};

std::vector<Range> rangesOf(const std::function<bool(UChar32)>& has) {
  std::vector<Range> ranges;
  for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
    if (!has(c)) continue;
    if (!ranges.empty() && ranges.back().last == c - 1) {
      ranges.back().last = c;
    } else {
      ranges.push_back({c, c});
    }
  }
  return ranges;
}

std::int32_t lowerDelta(UChar32 c) { return c > kLastCodePoint ? 0 : u_tolower(c) - c; }

// Upper and lower case letters come either in blocks with one offset
// (A-Z, Greek, Cyrillic) or alternating (U+0100 U+0101 U+0102 ...): one run
// of stride 1 or 2 covers each.
std::vector<CaseRun> lowerCaseRuns() {
  std::vector<CaseRun> runs;
  for (UChar32 c = 0; c <= kLastCodePoint; ++c) {
    const std::int32_t delta = lowerDelta(c);
    if (delta == 0) continue;
    const int stride = lowerDelta(c + 1) == delta ? 1 : (lowerDelta(c + 1) == 0 && lowerDelta(c + 2) == delta) ? 2 : 1;
    UChar32 last = c;
    while (last + stride <= kLastCodePoint && lowerDelta(last + stride) == delta &&
           (stride == 1 || lowerDelta(last + 1) == 0)) {
      last += stride;
    }
    runs.push_back({c, last, delta, stride});
    c = last;
  }
  return runs;
}

bool isFormatCharacterOfUnicode13(UChar32 c) {
  if (u_charType(c) != U_FORMAT_CHAR) return false;
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] < 13 || (age[0] == 13 && age[1] == 0 && age[2] == 0 && age[3] == 0);
}

std::string hex(UChar32 c) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(c));
  return text;
}

std::string rangeData(const std::string& name, const std::vector<Range>& ranges) {
  std::string out = "constexpr Range " + name + "[] = {\n";
  for (const auto& r : ranges) out += "    {" + hex(r.first) + ", " + hex(r.last) + "},\n";
  return out + "};\n\n";
}

std::string caseData(const std::string& name, const std::vector<CaseRun>& runs) {
  std::string out = "constexpr CaseRun " + name + "[] = {\n";
  for (const auto& r : runs) {
    out += "    {" + hex(r.first) + ", " + hex(r.last) + ", " + std::to_string(r.delta) + ", " +
           std::to_string(r.stride) + "},\n";
  }
  return out + "};\n\n";
}

std::string source() {
  const auto lowerCase = lowerCaseRuns();
  const auto whiteSpace = rangesOf([](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
  const auto format = rangesOf(isFormatCharacterOfUnicode13);
  if (lowerCase.empty() || whiteSpace.empty() || format.empty()) return {};

  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  char version[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(unicode, version);

  std::string out = "// Generated at build time by orvalis-unicode-tables from ICU " U_ICU_VERSION " (Unicode " +
                    std::string(version) + "). Do not edit.\n";
  out += "#include \"core/unicode_tables.h\"\n\nnamespace orvalis::unicode_tables {\nnamespace {\n\n";
  out += caseData("kLowerCaseData", lowerCase);
  out += rangeData("kWhiteSpaceData", whiteSpace);
  out += rangeData("kFormatUnicode13Data", format);
  out += "}  // namespace\n\n";
  out += "constinit const std::span<const CaseRun> kLowerCase{kLowerCaseData};\n";
  out += "constinit const std::span<const Range> kWhiteSpace{kWhiteSpaceData};\n";
  out += "constinit const std::span<const Range> kFormatUnicode13{kFormatUnicode13Data};\n";
  out += "constinit const std::string_view kSource{\"ICU " U_ICU_VERSION ", Unicode " + std::string(version) + "\"};\n\n";
  out += "}  // namespace orvalis::unicode_tables\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvalis-unicode-tables OUTPUT.cpp\n");
    return 2;
  }
  const std::string text = source();
  u_cleanup();
  if (text.empty()) {
    std::fprintf(stderr, "orvalis-unicode-tables: ICU gave an empty table\n");
    return 1;
  }
  // Written whole under another name and renamed, so that a failed run leaves
  // no partial file that the build would take as up to date.
  const std::string partial = std::string(argv[1]) + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (!file) {
    std::perror(partial.c_str());
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "orvalis-unicode-tables: cannot write %s\n", argv[1]);
    std::remove(partial.c_str());
    return 1;
  }
  return 0;
}
