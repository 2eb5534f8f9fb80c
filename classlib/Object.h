// The framework's root object. Run-time class information and serialisation join it with archives;
// until then it only gives every framework object a virtual destructor, so owners may delete through it.
#pragma once

class CObject {
public:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
    virtual ~CObject() = default;
};
