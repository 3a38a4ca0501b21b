// libtvrunner.so is the engine's core linked whole; see exports.h.
