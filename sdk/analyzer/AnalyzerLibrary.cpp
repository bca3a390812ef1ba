// The analyzer SDK runtime library. Its classes are compiled into this library from this folder.
