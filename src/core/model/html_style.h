/*
 * Bundles the optional text styles, background colour and title of an HTML template into one
 * record. Each row is optional, so an empty JSON object reads as a style with nothing set, which
 * differs from a null "html_style" in Content, where the optional itself stays empty. toJson()
 * writes unset rows as null.
 */
#pragma once

#include "core/model/record_support.h"
#include "core/model/text_style.h"

namespace talvo {

#define TALVO_RECORD_FIELDS(X)                                                    \
    X(std::optional<TitleStyle>, titleStyle, "title_style", none)                 \
    X(std::optional<SubTitleStyle>, subTitleStyle, "sub_title_style", none)       \
    X(std::optional<CateStyle>, cateStyle, "cate_style", none)                    \
    X(std::optional<ItemStyle>, itemStyle, "item_style", none)                    \
    X(std::optional<DescStyle>, descStyle, "desc_style", none)                    \
    X(std::optional<OfferPriceStyle>, offerPriceStyle, "offer_price_style", none) \
    X(std::optional<PriceStyle>, priceStyle, "price_style", none)                 \
    X(std::optional<QString>, backgroundColor, "background_color", none)          \
    X(std::optional<QString>, title, "title", none)

// The styles of an HTML template.
class HtmlStyle {
    TALVO_RECORD(HtmlStyle, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
