/*
 * Holds one SQL script that creates and fills the library tables, run as a whole by the fixture's
 * SetUp.
 */
#include "support/find_replace_library.h"

namespace quill::test {

// Several rows come in pairs that tell literal matching from pattern matching: as a LIKE pattern,
// "100%" would match both "100% wet" and "1000 dry", and "a_b" both "a_b" and "axb". The three
// door rows differ in case, "star* what?" holds GLOB wildcards, and the doubled quote is stored as
// it's. The NULL description differs from an empty one. A new folder needs a row in
// wavlibrdb_Pathname too.
const char* const find_replace_rows = R"sql(
CREATE TABLE wavlibmetadata (Filename TEXT, Pathname TEXT, FilePath TEXT, Description TEXT,
                             Library TEXT, AudioFileType TEXT, Channels INTEGER, _Dirty INTEGER);
CREATE TABLE wavlibrdb_Pathname (Pathname TEXT);
INSERT INTO wavlibmetadata VALUES
 ('slam.wav',   '/Volumes/SFX/Door/', '/Volumes/SFX/Door/slam.wav',   'Door slam',          'BBC', 'WAV', 2, 0),
 ('creak.wav',  '/Volumes/SFX/Door/', '/Volumes/SFX/Door/creak.wav',  'door creak',         'BBC', 'WAV', 2, 0),
 ('knock.wav',  '/Volumes/SFX/Door/', '/Volumes/SFX/Door/knock.wav',  'DOOR knock',         'BBC', 'WAV', 1, 0),
 ('wet.wav',    '/Volumes/Lib/Rain/', '/Volumes/Lib/Rain/wet.wav',    '100% wet',           'Own', 'WAV', 1, 0),
 ('dry.wav',    '/Volumes/Lib/Rain/', '/Volumes/Lib/Rain/dry.wav',    '1000 dry',           'Own', 'WAV', 1, 0),
 ('ab.wav',     '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/ab.wav',     'a_b',                'Own', 'WAV', 1, 0),
 ('axb.wav',    '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/axb.wav',    'axb',                'Own', 'WAV', 1, 0),
 ('quote.wav',  '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/quote.wav',  'it''s "loud"',       'Own', 'WAV', 1, 0),
 ('null.wav',   '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/null.wav',   NULL,                 'Own', 'WAV', 1, 0),
 ('star.wav',   '/Volumes/Lib/Misc/', '/Volumes/Lib/Misc/star.wav',   'star* what?',        'Own', 'WAV', 1, 0);
INSERT INTO wavlibrdb_Pathname VALUES ('/Volumes/SFX/Door/'), ('/Volumes/Lib/Rain/'), ('/Volumes/Lib/Misc/');
)sql";

} // namespace quill::test
