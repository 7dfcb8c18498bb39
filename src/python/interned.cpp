#include "python/interned.hpp"

#include "python/errors.hpp"
#include "python/once.hpp"

namespace siteamp {

namespace {
OnceCell<InternedNames> names;
}

const InternedNames& interned() {
    if (const InternedNames* ready = names.peek()) {
        return *ready;
    }
    names.get_or_init([] {
        // Interned strings live for the whole process; these are never released.
        PyRef all = checked(PyUnicode_InternFromString("__all__"));
        PyRef name = checked(PyUnicode_InternFromString("__name__"));
        PyRef add_note = checked(PyUnicode_InternFromString("add_note"));
        return InternedNames{all.release(), name.release(), add_note.release()};
    });
    return *names.peek();
}

}  // namespace siteamp
