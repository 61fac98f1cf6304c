#pragma once
// Root of the library's interfaces: looked up by name, reference counted. One object carries one count
// for all the interfaces it hands out.

#include <cstdint>

class ICxAudioBase {
public:
    // The object seen as the named interface (compared without regard to case), after one AddRef;
    // null without AddRef for any other name.
    virtual void* QueryInterface(const char* name) = 0;
    // Returns the count read after the increment.
    virtual uint32_t AddRef() = 0;
    // Deletes the object when the count reaches 0; returns the count read after the decrement.
    virtual uint32_t Release() = 0;

protected:
    ~ICxAudioBase() = default;
};
