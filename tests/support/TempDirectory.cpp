/*
 * Ties a uniquely named directory's life to an object's scope.
 */
#include "support/TempDirectory.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace TestSupport {

TempDirectory::TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velocore-test-XXXXXX").string();
    // Rewrites the X's in place, so pattern then names the new directory.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    mPath = pattern;
}

TempDirectory::~TempDirectory() {
    // With an error code passed, a failed removal doesn't throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

} // namespace TestSupport
