// One attribute of an element of the small XML reader and writer (XNode).
#pragma once

#include "classlib/String.h"
#include "foundation/xml/XEntities.h"

class XAttr {
public:
    XAttr() = default;
    XAttr(const CString& attrName, const CString& attrValue) : name(attrName), value(attrValue) {}

    // "name='value' ": the value in single quotes, its references encoded when the options ask for it
    // and give a table, followed by the space that separates it from what comes next. Null options
    // write the value as it stands.
    CString WriteXml(const XDispOpt* opt) const;

    CString name;
    CString value;
};
