#pragma once
// The symbol-entropy estimate libdraco's encoder asks for once per encoded
// attribute, to choose between its two symbol coding schemes. The library's
// own counts frequencies in a table as large as the largest symbol, which at
// 20-bit quantisation is a fresh 2^21-entry table (8 MB zeroed and scanned)
// per attribute per node, whatever the node's size: most of the Draco time
// of a cooked tree's writing. This one gives the same value (the same sum in
// the same order, so the encoder's choices and bytes are unchanged) from a
// per-thread table kept zeroed between calls, visiting only the symbols that
// occur.
//
// platform_tessaron defines draco::ComputeShannonEntropy with it, which the
// dynamic linker binds libdraco's own calls to wherever this library comes
// before libdraco in the process's lookup order (it does in the host and the
// programs that reach Draco only through this library; elsewhere the
// library's own function runs, with the same result).
#include <cstdint>

namespace i3slib::utl {

// Bits needed for the symbols at their entropy (truncated toward zero, as a
// positive count) and the number of distinct symbols in *unique (when not
// null). Every symbol must be at most max_value.
int64_t symbol_entropy_bits(const uint32_t* symbols, int count, int max_value, int* unique);

}  // namespace i3slib::utl
