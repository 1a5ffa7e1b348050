#pragma once

#include "core/model/record_support.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                                \
    X(nlohmann::ordered_json, fontSize, "fontSize", none)     \
    X(std::optional<QString>, fontFamily, "fontFamily", none) \
    X(std::optional<QString>, color, "color", none)

// The text style of one part of an HTML template. The seven kinds below share these fields but
// are distinct types: records of two kinds never compare equal, and each prints its own name.
template <class Kind>
class TextStyle {
    TALVO_RECORD_BODY(TextStyle, Kind::kName, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

#define TALVO_TEXT_STYLE(Name)                      \
    struct Name##Kind {                             \
        static constexpr const char* kName = #Name; \
    };                                              \
    using Name = TextStyle<Name##Kind>;             \
    extern template class TextStyle<Name##Kind>;

TALVO_TEXT_STYLE(TitleStyle)
TALVO_TEXT_STYLE(SubTitleStyle)
TALVO_TEXT_STYLE(CateStyle)
TALVO_TEXT_STYLE(ItemStyle)
TALVO_TEXT_STYLE(DescStyle)
TALVO_TEXT_STYLE(OfferPriceStyle)
TALVO_TEXT_STYLE(PriceStyle)
#undef TALVO_TEXT_STYLE

}  // namespace talvo
