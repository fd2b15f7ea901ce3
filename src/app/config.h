// Settings that come from the environment rather than the settings record.
#pragma once

#include <string>
#include <string_view>

namespace quill {

// The product's website: $QUILLMATE_WEBSITE, default "https://quillmate.app".
std::string website_address();

// Token the version request carries: $QUILLMATE_UPDATE_TOKEN, default "ask-me-kindly".
std::string update_token();

// Token the download link carries: $QUILLMATE_DOWNLOAD_TOKEN, default "share-the-build-file".
std::string download_token();

// The website's download page with the download token in its query.
std::string download_link();

// `text` encoded as a value of an HTML form (application/x-www-form-urlencoded).
std::string form_encode(const std::string& text);

// `website` (trailing "/" dropped) + "/" + page + "?token=" + the form-encoded token.
std::string site_page(std::string website, std::string_view page, const std::string& token);

} // namespace quill
