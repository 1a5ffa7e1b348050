/*
 * Declares a flat product record through the field list that TALVO_RECORD expands; apart from the
 * raw JSON `price`, every field is optional.
 */
#pragma once

#include "core/model/record_support.h"

namespace talvo {

// Code that uses `price` must look at its JSON type first, since 5 and "5" both stay as they are.
// offerPrice is a double once set, so there only its presence needs a check.
#define TALVO_RECORD_FIELDS(X)                                     \
    X(std::optional<QString>, id, "_id", none)                     \
    X(std::optional<QString>, storeId, "store_id", none)           \
    X(std::optional<QString>, productId, "product_id", none)       \
    X(std::optional<QString>, name, "name", none)                  \
    X(std::optional<QString>, productImage, "product_image", none) \
    X(std::optional<QString>, description, "description", none)    \
    X(nlohmann::ordered_json, price, "price", none)                \
    X(std::optional<QString>, category, "category", none)          \
    X(std::optional<double>, offerPrice, "offer_price", none)      \
    X(std::optional<QString>, status, "status", none)              \
    X(std::optional<QString>, merchantId, "merchant_id", none)     \
    X(std::optional<QString>, createdBy, "createdBy", none)        \
    X(std::optional<QString>, updatedBy, "updatedBy", none)        \
    X(std::optional<QString>, createdAt, "createdAt", none)        \
    X(std::optional<QString>, updatedAt, "updatedAt", none)

// One product shown by an HTML template. `price` is kept as it came: a number or a text.
class TemplateContent {
    // Expands the list above, which must stay defined up to this line.
    TALVO_RECORD(TemplateContent, TALVO_RECORD_FIELDS)
};
#undef TALVO_RECORD_FIELDS

}  // namespace talvo
