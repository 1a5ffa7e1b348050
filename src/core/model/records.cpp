// The member functions of every server record kind; the work is done by the templates of
// record_support.h, instantiated here once.
#include "core/model/back_ground_response.h"
#include "core/model/mac_address_model.h"
#include "core/model/schedule_response.h"

namespace talvo {

// A record class added in a header needs its own line here, exactly once: without it its members
// are left undefined at link time, and a second line would define them twice.
TALVO_RECORD_DEFINE(ScheduleResponse)
TALVO_RECORD_DEFINE(NonSyncScheduleIds)
TALVO_RECORD_DEFINE(SoftwareUpdate)
TALVO_RECORD_DEFINE(ScheduleModel)
TALVO_RECORD_DEFINE(IsCancelled)
TALVO_RECORD_DEFINE(SyncDevices)
TALVO_RECORD_DEFINE(ContentListDetails)
TALVO_RECORD_DEFINE(Content)
TALVO_RECORD_DEFINE(VolumePlayRange)
TALVO_RECORD_DEFINE(TemplateContent)
TALVO_RECORD_DEFINE(HtmlStyle)
TALVO_RECORD_DEFINE_WITH(template <class Kind>, TextStyle<Kind>)
template class TextStyle<TitleStyleKind>;
// text_style.h declares these kinds as extern templates, so other sources expect the compiled
// members from here. The lines must follow the member definitions above, because an explicit
// instantiation only emits members already defined.
template class TextStyle<SubTitleStyleKind>;
template class TextStyle<CateStyleKind>;
template class TextStyle<ItemStyleKind>;
template class TextStyle<DescStyleKind>;
template class TextStyle<OfferPriceStyleKind>;
template class TextStyle<PriceStyleKind>;

TALVO_RECORD_DEFINE(MacAddressModel)
TALVO_RECORD_DEFINE(DeviceInfo)
TALVO_RECORD_DEFINE(Tokens)
TALVO_RECORD_DEFINE(Access)
TALVO_RECORD_DEFINE(Refresh)
TALVO_RECORD_DEFINE(BackGroundResponse)

}  // namespace talvo
