/*
 * Supplies two sample documents, a schedule page and an activation reply, each as raw text and as
 * a freshly parsed tree. A test that works on bytes takes the constant; one that works on values
 * calls the matching function. The page puts a filled schedule beside one whose fields are mostly
 * null, and it mixes the forms a field may take: fontSize is 24, "18px", 16.5 or null, and price
 * is the text "12.50" in one product and the number 12.5 in the next. An edit to either constant
 * reaches both its text and its tree.
 */
#pragma once

#include <nlohmann/json.hpp>

// A full schedule-list page in the writer's own form: every key of every record present, in
// table order, with whole numbers as integers and reals as doubles. Reading it and writing it
// back must give exactly this text.
inline constexpr const char* kFullPageJson = R"({
  "results": [
    {
      "schedule_id": "s1",
      "schedule_name": "Morning menu",
      "grid_layout": [
        {"partition_id": "p1", "grid_column_start": 1, "grid_column_end": 2, "grid_row_start": 1,
         "grid_row_end": 3},
        {"partition_id": "p2", "grid_column_start": 2, "grid_column_end": 3, "grid_row_start": 1,
         "grid_row_end": 3}
      ],
      "time_zone": "Asia/Kolkata",
      "is_cancelled": {"status": false},
      "contentListDetails": [
        {
          "partitionId": "p1",
          "contentList": [
            {
              "_id": "c1", "name": "Banner", "url": "https://cms.example.test/banner.png",
              "company": "co1", "createdBy": "u1", "createdAt": "2024-04-01T00:00:00.000Z",
              "file_type": "image/png", "file_size": 2048, "duration": 10,
              "orientation": "landscape", "html_url": "", "script_url": "",
              "latitude": 12.97, "longitude": 77.59, "temperature": "C",
              "background_color": "#000000", "text_color": "#ffffff", "preview_image": "",
              "time_zone": "Asia/Kolkata", "rss_display_type": "", "rss_feed_url": "",
              "html_content": "",
              "html_style": {
                "title_style": {"fontSize": 24, "fontFamily": "Montserrat", "color": "#111111"},
                "sub_title_style": {"fontSize": "18px", "fontFamily": "Montserrat", "color": "#222222"},
                "cate_style": {"fontSize": 16.5, "fontFamily": "Arial", "color": "#333333"},
                "item_style": {"fontSize": 14, "fontFamily": "Arial", "color": "#444444"},
                "desc_style": {"fontSize": 12, "fontFamily": "Arial", "color": "#555555"},
                "offer_price_style": {"fontSize": 20, "fontFamily": "Arial", "color": "#c00000"},
                "price_style": {"fontSize": null, "fontFamily": null, "color": null},
                "background_color": "#fafafa", "title": "Menu"
              },
              "template_content": [
                {"_id": "t1", "store_id": "st1", "product_id": "pr1", "name": "Coffee",
                 "product_image": "https://cdn.example.test/coffee.png", "description": "Hot",
                 "price": "12.50", "category": "Drinks", "offer_price": 10.0, "status": "active",
                 "merchant_id": "m1", "createdBy": "u1", "updatedBy": "u2",
                 "createdAt": "2024-04-01T00:00:00.000Z", "updatedAt": "2024-04-02T00:00:00.000Z"},
                {"_id": "t2", "store_id": null, "product_id": null, "name": "Tea",
                 "product_image": null, "description": null, "price": 12.5, "category": null,
                 "offer_price": null, "status": null, "merchant_id": null, "createdBy": null,
                 "updatedBy": null, "createdAt": null, "updatedAt": null}
              ],
              "transitions": ["fade", "slide"], "start_transition": "fade",
              "end_transition": "slide", "volume": 40,
              "signedUrl": "https://cdn.example.test/banner.png?sig=abc", "content_action": "",
              "volume_play_range_type": "custom",
              "volume_play_range": [{"start_time": "09:00", "end_time": "12:00", "_id": "v1"}]
            },
            {
              "_id": "c2", "name": "Clock", "url": "", "company": null, "createdBy": null,
              "createdAt": null, "file_type": "widget", "file_size": 0, "duration": 30,
              "orientation": "", "html_url": "https://widgets.example.test/clock", "script_url": "",
              "latitude": 0.0, "longitude": 0.0, "temperature": "", "background_color": "",
              "text_color": "", "preview_image": "", "time_zone": "", "rss_display_type": "",
              "rss_feed_url": "", "html_content": "", "html_style": null, "template_content": [],
              "transitions": [], "start_transition": "", "end_transition": "", "volume": 0,
              "signedUrl": null, "content_action": "", "volume_play_range_type": "",
              "volume_play_range": []
            }
          ]
        },
        {"partitionId": "p2", "contentList": null}
      ],
      "start_date_utc": "2024-05-01T10:00:00.000Z",
      "end_date_utc": "2024-05-01T11:00:00.000Z",
      "start_only_date": "2024-05-01", "end_only_date": "2024-05-01",
      "start_time": "15:30", "end_time": "16:30", "status": "active", "company": "co1",
      "createdAt": "2024-04-30T08:00:00.000Z", "_id": "ts-1",
      "syncConcept": {"sync_type": "parent", "parent_id": "dev-9"},
      "special": false
    },
    {
      "schedule_id": "s2", "schedule_name": "", "grid_layout": null, "time_zone": null,
      "is_cancelled": null, "contentListDetails": null, "start_date_utc": null,
      "end_date_utc": null, "start_only_date": null, "end_only_date": null, "start_time": null,
      "end_time": null, "status": null, "company": null, "createdAt": null, "_id": "ts-2",
      "syncConcept": null, "special": true
    }
  ],
  "page": 1, "limit": 10, "totalPages": 3, "totalResults": 25,
  "nonSyncScheduleIds": [{"schedule": "s1"}, {"schedule": "s2"}],
  "softwareUpdate": {"deletedAt": null, "_id": "upd-1",
                     "filePath": "https://cdn.example.test/player-1.2.0.msix",
                     "version": "1.2.0", "os": "windows", "latestUpdate": true}
})";

// An activation reply in the writer's own form.
inline constexpr const char* kActivationJson = R"({
  "device": {"_id": "d1", "device_system_id": "6f1c2b1e-0000-4000-8000-000000000001",
             "name": "Lobby", "status": "active", "is_activate": true, "company": "co1",
             "player_app_version": "1.1.0"},
  "tokens": {"access": {"token": "acc-fixture", "expires": "2024-05-01T12:00:00.000Z"},
             "refresh": {"token": "ref-fixture", "expires": "2024-06-01T12:00:00.000Z"}}
})";

// Parses the constant anew on each call, so the caller owns its tree and may change it without
// affecting another test. The ordered type keeps members in the order of the text; the plain
// nlohmann::json type sorts keys, and a comparison of written text would then fail on order alone.
inline nlohmann::ordered_json fullPage() {
    // Number kinds come from the spelling: 2048 is read as an integer, while 10.0 and 0.0 become
    // doubles and are dumped with their point again. Writing 10 for 10.0 in the constant would
    // therefore change the type that a reader sees. An absent list and an empty one differ as
    // well: contentList of p2 is null, while transitions of c2 is [].
    return nlohmann::ordered_json::parse(kFullPageJson);
}
// Like fullPage, gives a separate tree on each call, so a test can remove or replace a member
// under device or tokens and leave the constant as it is.
inline nlohmann::ordered_json activationReply() {
    // A syntax slip in the constant throws nlohmann's parse_error here, at run time in the test
    // that calls this, since the compiler sees the JSON as a mere string.
    return nlohmann::ordered_json::parse(kActivationJson);
}
