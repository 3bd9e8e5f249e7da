// How the module asks the compiler to place its routines. Each mark says why
// where it is used; the reasons are three:
// - OSTREL_INLINE: a small routine of a hot road, inlined wherever it is
//   called, so that a change elsewhere cannot push it out of line (the
//   link-time optimiser's growth limits would otherwise decide, and once left
//   helpers out of line when a road was split in two);
// - OSTREL_OUT_OF_LINE: a rarer road kept in a frame of its own, so that the
//   hot road that calls it needs few registers and no set-up of its state;
// - OSTREL_COLD: an error path, out of line and laid out away from the hot
//   code.
// The coverage build leaves all three out: it is unoptimised, and a routine
// forced inline there would have its branches counted once in every road it
// is copied into.
#pragma once

#if defined(OSTREL_COVERAGE_BUILD)
#define OSTREL_INLINE inline
#define OSTREL_OUT_OF_LINE
#define OSTREL_COLD
#else
#define OSTREL_INLINE [[gnu::always_inline]] inline
#define OSTREL_OUT_OF_LINE [[gnu::noinline]]
#define OSTREL_COLD [[gnu::cold, gnu::noinline]]
#endif
