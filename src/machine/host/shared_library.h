// The libraries velmo loads when a run first needs them (dlopen): a function bound by name.
#pragma once

#include <dlfcn.h>

namespace velmo {

// Binds function to the symbol of that name in the loaded library; false when it has none.
template <typename Function>
bool BindSymbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace velmo
