/* A process-wide registry of borrows of NumPy array memory, shared by every
 * extension module that includes this header.
 *
 * The registry is published as a capsule in the attribute
 * SHARED_BORROW_REGISTRY_ATTRIBUTE of NumPy's multiarray module (the module
 * that holds NumPy's "_ARRAY_API"). The first module that needs it creates
 * and publishes it (with dict.setdefault semantics, so a race between two
 * modules leaves exactly one); the others find it there. A module keeps the
 * pointer for the life of the process.
 *
 * Borrows are of the memory of an array, identified by the object that
 * finally owns it (the end of the array's chain of array bases) and by the
 * byte range its elements span. Shared (read-only) borrows are counted and
 * never conflict with each other; an exclusive (writable) borrow conflicts
 * with any other borrow of overlapping memory.
 *
 * Every function is thread-safe and must be called by a thread attached to
 * the interpreter, on a NumPy array. Layouts of one version never change;
 * a new version is a new layout.
 */
#ifndef SHARED_BORROW_REGISTRY_H
#define SHARED_BORROW_REGISTRY_H

#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHARED_BORROW_REGISTRY_ATTRIBUTE "_shared_borrow_registry"
#define SHARED_BORROW_REGISTRY_CAPSULE "shared_borrow_registry"
#define SHARED_BORROW_REGISTRY_VERSION 1u

/* What a borrower keeps to release its borrow; filled by acquire. */
typedef struct SharedBorrowKey {
    void *owner;      /* the object that owns the memory (not a reference) */
    uintptr_t begin;  /* first byte of the elements */
    uintptr_t end;    /* one past their last byte; begin == end: no elements */
    int exclusive;    /* 1 for a writable borrow */
} SharedBorrowKey;

enum {
    SHARED_BORROW_GRANTED = 0,
    SHARED_BORROW_CONFLICT = 1, /* overlapping memory is borrowed in a conflicting way */
    SHARED_BORROW_ERROR = -1    /* a Python exception is set */
};

typedef struct SharedBorrowRegistry {
    unsigned int version; /* SHARED_BORROW_REGISTRY_VERSION */
    void *context;
    /* Takes a borrow of `array` (exclusive != 0: writable); on
     * SHARED_BORROW_GRANTED fills *key for the release. */
    int (*acquire)(void *context, PyObject *array, int exclusive, SharedBorrowKey *key);
    /* Gives back exactly the borrow that filled *key. */
    void (*release)(void *context, const SharedBorrowKey *key);
} SharedBorrowRegistry;

#ifdef __cplusplus
}
#endif

#endif /* SHARED_BORROW_REGISTRY_H */
