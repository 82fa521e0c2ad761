// Codec libraries that few runs need (HEIF, AVIF, JPEG XL) are opened the
// first time one of their functions is called instead of when the program
// starts: loading them with their own dependencies (some fifty shared
// objects, several with start-up work of their own) costs more processor
// time than many whole conversions of the formats everyone uses.
//
// A handler declares a table of the functions it calls, each member typed
// from the library's own header, and reaches them through it:
//
//   struct THeifLibrary {
//     static constexpr const char* Name = VORELLE_HEIF_LIBRARY;
//     VORELLE_LAZY_FUNCTION(heif_context_alloc)
//   };
//   LazyLibrary<THeifLibrary>().heif_context_alloc();
#pragma once

namespace Imaging {

// The address of Symbol in the shared library Library (a soname, searched
// as the dynamic linker searches for a program's own libraries), opening the
// library once for the process. Raises EImagingError when the library or the
// symbol is missing.
void* LazyLibrarySymbol(const char* Library, const char* Symbol);

// The table of a library, filled on first use (thread-safe; a failed load is
// tried again by the next call).
template <typename TTable>
const TTable& LazyLibrary() {
  static const TTable table;
  return table;
}

}  // namespace Imaging

#define VORELLE_LAZY_FUNCTION(name) \
  decltype(&::name) name = reinterpret_cast<decltype(&::name)>(::Imaging::LazyLibrarySymbol(Name, #name));
