// The unit that builds the libraries' precompiled header.
