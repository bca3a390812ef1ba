// The graph engine library.
