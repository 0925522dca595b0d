// Windows side of the seam: the communications functions and Sleep are the system's own;
// only the pause prompt needs a definition.
#include "platform/platform.h"

#include <cstdlib>

void PausePrompt() {
    // Its result is of no interest: the prompt only keeps the console window readable.
    (void)std::system("pause");
}
