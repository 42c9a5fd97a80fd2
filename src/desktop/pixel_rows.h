#pragma once
// The inner loop of framing: one output row sampled from a blue-green-red row
// and written as opaque red-green-blue-alpha. A vector version where the
// processor has AVX2, the plain one elsewhere; both give the same bytes.
#include <cstdint>

namespace orvalis {

// Output pixel x comes from the source pixel at byte offset columns[x]; a null
// table takes the pixels in order (a row that keeps its width).
using ConvertRow = void (*)(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW,
                            std::uint8_t* dst);

void convertRowPlain(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst);
// The AVX2 version, or null where the processor lacks it.
ConvertRow avx2ConvertRow();
ConvertRow bestConvertRow();

}  // namespace orvalis
