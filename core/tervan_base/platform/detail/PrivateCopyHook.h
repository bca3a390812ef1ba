#pragma once

// Linux only: a test's way into the making of a private copy (see DynamicLibrary).

namespace Tervan::Detail {

// Runs, when set, after a file has passed the checks in place and before its private copy is made, with the
// descriptor the file is read through: a test changes the file there. Set it only while no library is being loaded.
using BeforePrivateCopyHook = void (*)(int file);
void SetBeforePrivateCopyHook(BeforePrivateCopyHook hook);

} // namespace Tervan::Detail
