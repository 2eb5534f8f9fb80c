/*
 * Joins name and quoted value; the name is written without any encoding.
 */
#include "foundation/xml/XAttr.h"

CString XAttr::WriteXml(const XDispOpt* opt) const
{
    CString text = name;
    text += u"='";
    text += opt != nullptr ? opt->Output(value.View()) : value;
    text += u"' ";
    return text;
}
