// The unit that builds the benchmarks' precompiled header.
