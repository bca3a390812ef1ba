// The graph server library. Its entry points are compiled into this library from this folder.
