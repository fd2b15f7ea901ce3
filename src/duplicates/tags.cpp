#include "duplicates/tags.h"

namespace quill {

// Neither list is sorted: they keep this order until the user first adds a tag.

const std::vector<std::string>& default_tags() {
    static const std::vector<std::string> tags{
        "-1eqa_",    "-6030_", "-7eqa_",    "-A2sA_",    "-A44m_",   "-A44s_", "-Alt7S_",  "-ASMA_",
        "-AVrP_",    "-AVrT_", "-AVSt_",    "-DEC4_",    "-Delays_", "-Dn_",   "-DUPL_",   "-DVerb_",
        "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",    "-PiSh_",   "-PnT2_", "-PnTPro_", "-ProQ2_",
        "-PSh_",     "-RVRS_", "-RX7Cnct_", "-spce_",    "-TCEX_",   "-TiSh_", "-TmShft_", "-VariFi_",
        "-VlhllVV_", "-VSPD_", "-VitmnMn_", "-VtmnStr_", "-X2mA_",   "-X2sA_", "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_", "-ZXN5_",
    };
    return tags;
}

const std::vector<std::string>& kestrel_tags() {
    static const std::vector<std::string> tags{
        "-1eqa_",    "-6030_",    "-7eqa_",    "-A2sA_", "-A44m_",    "-A44s_",   "-Alt7S_",
        "-ASMA_",    "-AVrP_",    "-AVrT_",    "-AVSt_", "-DEC4_",    "-Delays_", "-Dn_",
        "-DUPL_",    "-DVerb_",   "-GAIN_",    "-M2DN_", "-NORM_",    "-NYCT_",   "-PiSh_",
        "-PnT2_",    "-PnTPro_",  "-ProQ2_",   "-PSh_",  "-Reverse_", "-RVRS_",   "-RING_",
        "-RX7Cnct_", "-spce_",    "-TCEX_",    "-TiSh_", "-TmShft_",  "-VariFi_", "-VlhllVV_",
        "-VSPD_",    "-VitmnMn_", "-VtmnStr_", "-X2mA_", "-X2sA_",    "-XForm_",  "-Z2N5_",
        "-Z2S5_",    "-Z4n2_",    "-ZXN5_",    ".new.",  ".aif.",     ".mp3.",    ".wav.",
    };
    return tags;
}

} // namespace quill
