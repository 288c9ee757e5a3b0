// The fixed table of entity classes with their scopes and storage rules, and the entity
// name rule.

#include <array>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

namespace {

// Rows belong to the show named by their "game_session_id".
constexpr std::array<std::string_view, 66> kPerShowClasses = {"AudienceJudgeBallot",
                                                              "AudienceJudgeSession",
                                                              "BehindSquaresGameState",
                                                              "BehindSquaresSession",
                                                              "CarnivalShootoutState",
                                                              "ChainReactionGame",
                                                              "CharadeParadeGame",
                                                              "CluesCatSession",
                                                              "ConcentrationRound",
                                                              "CorvaLiveSession",
                                                              "CrowdPulseEvent",
                                                              "CrowdPulseSession",
                                                              "FeudGameConfig",
                                                              "FeudGameState",
                                                              "GameLog",
                                                              "GameModuleAV",
                                                              "GameWorkflowState",
                                                              "GuessPriceGame",
                                                              "GuessPriceGuess",
                                                              "GuessPricePlayer",
                                                              "GuessPricePlaylist",
                                                              "GuessPriceProduct",
                                                              "GuessPriceRound",
                                                              "HopperState",
                                                              "HostControlLease",
                                                              "HostPairing",
                                                              "HostRemoteCommand",
                                                              "HostRemoteState",
                                                              "Message",
                                                              "MobileRuntimeRoom",
                                                              "MusicVideoState",
                                                              "OneLetterGame",
                                                              "PlayerAppBroadcast",
                                                              "PlayerAppParticipant",
                                                              "PlayerInputOpportunity",
                                                              "PlayerInputResponse",
                                                              "PluginGameState",
                                                              "QLGameState",
                                                              "RoomSoundLease",
                                                              "RoundState",
                                                              "SamplerPad",
                                                              "ScoreEvent",
                                                              "ScoreboardTheme",
                                                              "SessionContentEvent",
                                                              "SessionContentPlay",
                                                              "SessionDevice",
                                                              "ShowFlowInstance",
                                                              "SpeedStackAnswer",
                                                              "SpeedStackDelivery",
                                                              "SpeedStackGame",
                                                              "SpinnerGameState",
                                                              "SpinnerPlaylist",
                                                              "SpinnerSession",
                                                              "SurveyResponse",
                                                              "Team",
                                                              "TeamSaysGame",
                                                              "TextContact",
                                                              "TextRound",
                                                              "TextingSettings",
                                                              "TrophySettings",
                                                              "ViewerConnectionState",
                                                              "WebPushSubscription",
                                                              "charade-parade-game",
                                                              "one-letter-game",
                                                              "speed-stack-game",
                                                              "team-says-game"};

// Rows belong to the whole library.
constexpr std::array<std::string_view, 53> kGlobalClasses = {"AppSettings",
                                                             "AppUserProfile",
                                                             "BehindSquaresPicture",
                                                             "BumperImage",
                                                             "BumperSet",
                                                             "CBPlanningQuota",
                                                             "CluesCatFile",
                                                             "ConcentrationImportJob",
                                                             "ConcentrationItem",
                                                             "ContentCollection",
                                                             "ContentRating",
                                                             "ContentSource",
                                                             "ControlSettingsPreset",
                                                             "ConversionMapping",
                                                             "CorvaLiveSubscriber",
                                                             "DesktopAuthHandoff",
                                                             "FeudFile",
                                                             "GameSession",
                                                             "InstalledPluginCompiledArtifact",
                                                             "InstalledPluginPackage",
                                                             "InstalledPluginPackageFile",
                                                             "MediaAllowancePolicy",
                                                             "MediaMigrationJob",
                                                             "MusicPlaylist",
                                                             "PackQuestionSet",
                                                             "PermissionAudit",
                                                             "PermissionInvite",
                                                             "PermissionPolicy",
                                                             "PluginAuditLog",
                                                             "PreshowLibrary",
                                                             "ProducerAccount",
                                                             "ProducerOrganization",
                                                             "RepAsset",
                                                             "RepMembership",
                                                             "SharedMediaItem",
                                                             "ShowHistoryReview",
                                                             "ShowHistorySnapshot",
                                                             "ShowLocation",
                                                             "ShowPreset",
                                                             "SpinnerPuzzle",
                                                             "StarterAsset",
                                                             "StarterRelease",
                                                             "StudioAudit",
                                                             "StudioGame",
                                                             "StudioGameVersion",
                                                             "StudioGrant",
                                                             "StudioUsage",
                                                             "TrophyImage",
                                                             "User",
                                                             "UserFeedback",
                                                             "UserLevel",
                                                             "UserTutorialProgress",
                                                             "WorkshopSourcePart"};

// Every write of these is saved at once, a live show or not.
constexpr std::array<std::string_view, 3> kAlwaysDurableClasses = {"Team", "ScoreEvent", "TrophySettings"};

// The classes whose writes the phones of a running Local Wi-Fi show follow.
constexpr std::array<std::string_view, 8> kLivePlayClasses = {
    "GameSession",     "PlayerInputOpportunity", "TextRound",          "GuessPriceRound", "GuessPriceGame",
    "GuessPriceGuess", "BehindSquaresGameState", "PlayerInputResponse"};

// State classes of a running show: their changes wait for the writer unless urgent.
constexpr std::array<std::string_view, 12> kLiveStateClasses = {
    "QLGameState",         "HopperState",           "RoundState",
    "FeudGameState",       "MusicVideoState",       "SpinnerGameState",
    "ShowFlowInstance",    "GameWorkflowState",     "SessionContentPlay",
    "SessionContentEvent", "ViewerConnectionState", "BehindSquaresGameState"};

// The fields of the running show's GameSession row that change all the time.
const std::vector<std::string> kGameSessionLiveFields = {"viewer_route",
                                                         "viewer_route_module",
                                                         "viewer_route_command_id",
                                                         "viewer_gate",
                                                         "mobile_runtime",
                                                         "mobile_refresh_command_id",
                                                         "mobile_player_generation",
                                                         "mobile_paused",
                                                         "mobile_buzzer_armed",
                                                         "mobile_buzz_queue",
                                                         "active_screen",
                                                         "active_mobile_module",
                                                         "active_player_app_module_id",
                                                         "show_end_active",
                                                         "current_round_id",
                                                         "game_flow_state",
                                                         "gameflow_state"};

// The sound and video command fields of GameModuleAV.
const std::vector<std::string> kGameModuleAvLiveFields = {"av_command_seq",
                                                          "sound_command_at",
                                                          "intro_command_at",
                                                          "sfx_command_at",
                                                          "intro_state",
                                                          "sound_engine",
                                                          "sound_ready_map",
                                                          "sound_transition_started_at",
                                                          "av_owner_id",
                                                          "last_processed_intro_command_id",
                                                          "last_processed_sound_command_id",
                                                          "last_processed_sfx_command_id",
                                                          "last_processed_by",
                                                          "last_processed_at",
                                                          "completed_sound_command_id",
                                                          "completed_sound_at",
                                                          "sound_command",
                                                          "sound_command_id",
                                                          "sfx_command",
                                                          "sfx_command_id",
                                                          "sfx_file_url",
                                                          "sfx_pad_id",
                                                          "sfx_start_time",
                                                          "sfx_end_time",
                                                          "intro_command",
                                                          "intro_command_id",
                                                          "winner_visual_on",
                                                          "winner_command_id",
                                                          "game_audio_hold",
                                                          "main_audio_owner",
                                                          "main_audio_loop",
                                                          "command_seq",
                                                          "command_at",
                                                          "cue_seq",
                                                          "cue_at",
                                                          "sound_source_override",
                                                          "sound_options_override",
                                                          "active_sound",
                                                          "sound_playback_state",
                                                          "sfx_loop",
                                                          "sfx_media_type",
                                                          "sfx_video_presentation",
                                                          "sfx_group",
                                                          "sfx_toggle",
                                                          "sfx_volume",
                                                          "sound_error"};

// Walks the list from the front and stops at the first equal name. The comparison is exact, so
// case and spaces count: "TextRound" is found in kLivePlayClasses at the third step, "textround"
// not at all. The size is a template parameter, so lists of different lengths share this one body.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  for (auto item : list)
    if (item == name) return true;
  // Reached after the whole list was compared without a match; an unknown name is an ordinary
  // "no", not an error.
  return false;
}

// Builds the table in two stages whose order matters. First each class gets its entry and its
// scope through operator[], which creates what is missing. Then the special rules are laid on top
// through at, which finds entries but never creates them. A class must therefore be in one of the
// scope lists before another list or a line below may name it.
store::EntityClassRules build_class_rules() {
  // Starts without classes. A setting that no line below touches keeps the default its type gives
  // it, so a class named only in a scope list has a scope and otherwise default rules.
  store::EntityClassRules rules;
  // The name is the key exactly as spelled: "OneLetterGame" and "one-letter-game" become two
  // entries, and a rule given to one does not reach the other. When a name is added, the array's
  // size has to grow with it. Too small a size does not compile, but one too large compiles and
  // leaves an empty name at the end, which would become a class here.
  for (auto name : kPerShowClasses) rules.classes[std::string(name)].scope = EntityScope::game_session;
  // Per show by "game_session_id", or "session_id" when that is missing or empty.
  rules.classes["PackPointsSession"].scope = EntityScope::game_else_session;
  // Runs after the per-show loop, so a name standing in both lists would end up global without any
  // error; keep the lists apart. GameSession belongs here although it describes a show: its rows
  // are what the "game_session_id" of the per-show classes refers to. With the 66 names above and
  // PackPointsSession, these 53 bring the table to 120 classes.
  for (auto name : kGlobalClasses) rules.classes[std::string(name)].scope = EntityScope::global;

  // `at`: a name that is not a class of the table stops the program at its first use
  // of the table instead of quietly losing its rule.
  for (auto name : kAlwaysDurableClasses) rules.classes.at(std::string(name)).always_durable = true;
  // Marks the class as live with all its fields. GameSession and GameModuleAV are left out of this
  // list on purpose of the lines below, which give them a chosen set of fields instead; if one of
  // them were added here, the later assignment would still win.
  for (auto name : kLiveStateClasses) rules.classes.at(std::string(name)).live = store::LiveFields::all;
  // Sets nothing; the lookup is the whole point. is_live_play_class answers from the array and not
  // from this table, so a misspelled name there would simply never match. Here at throws
  // std::out_of_range for it. The cast says that the reference is dropped knowingly.
  for (auto name : kLivePlayClasses) (void)rules.classes.at(std::string(name));

  // The constant has to spell the class as kGlobalClasses does, or at throws. The reference stays
  // good for the lines that follow, since nothing after the scope loops adds a class.
  store::EntityClassRule& session = rules.classes.at(std::string(store::kGameSessionClass));
  // Live by chosen fields, unlike the classes in the loop above, because one row holds both the
  // fast-changing state of the running show and fields that are not in the list.
  session.live = store::LiveFields::listed;
  // Copies the names, so the table owns its strings. These names stand for themselves, while the
  // prefixes on the next line stand for families: "viewer_binding_" covers any name that begins
  // so. "viewer_route" is no such prefix, which is why "viewer_route_module" and
  // "viewer_route_command_id" are listed one by one. Both "game_flow_state" and "gameflow_state"
  // are listed, since one spelling does not cover the other.
  session.live_fields = kGameSessionLiveFields;
  session.live_prefixes = {"viewer_binding_", "viewer_overlay_"};
  // Who plays the sound moves between windows all through a show; nobody needs it back
  // after a restart.
  session.memory_only_field = "sound_owner";

  // A per-show class that is in neither kLiveStateClasses nor kAlwaysDurableClasses, so up to this
  // point its entry holds nothing but the scope.
  store::EntityClassRule& av = rules.classes.at("GameModuleAV");
  av.live = store::LiveFields::listed;
  // No prefixes are set for this class, so a new sound or video field is not live until its full
  // name is added to the list, even when it starts with "sfx_" or "sound_" like its neighbours.
  av.live_fields = kGameModuleAvLiveFields;
  // Ties a field to the field that holds its command id: the key is "intro_source", the value
  // "intro_command_id". Of the two only "intro_command_id" is in the live list above. When either
  // field is renamed this pair has to follow, because both are plain strings that nothing here
  // checks against the row.
  av.command_fields.emplace("intro_source", "intro_command_id");

  // Studio games publish new revisions of a game; an older copy must not undo one.
  rules.classes.at("SpeedStackGame").studio_revision_guard = true;

  // This class is in kLiveStateClasses, so the loop above has already made all its fields live.
  // The lines below add to that rule and leave live as it is.
  store::EntityClassRule& feud = rules.classes.at("FeudGameState");
  // A prefix takes in the whole family of names that begin with "sound_", so a new field of that
  // kind is covered without a change here.
  feud.conflict_prefixes = {"sound_"};
  // Full names, for fields that share no common beginning. A new team name field, for example, has
  // to be added by hand.
  feud.conflict_fields = {"answer_overrides", "game_title", "left_team_name", "right_team_name"};
  // The name "revealed_answers" contains "answers", which is also one of the urgent words set
  // below for the whole table. Look at both lists when changing either.
  feud.quiet_fields = {"revealed_answers"};

  // Set on the table and not on a class, so a single list serves all 120 classes. A class that
  // needs a field treated differently has to say so in its own entry.
  rules.bookkeeping_fields = {"id", "updated_date", "created_date", "state_rev"};
  // Words and not full field names, again for the whole table. No name in the two live field lists
  // above contains one of them. A new live field called "score_screen" would, through "score", so
  // check a new name against these words before adding it to a live list.
  rules.urgent_words = {"score",         "award",   "trophy",   "points", "content",
                        "question_text", "answers", "settings", "config"};
  return rules;
}

}  // namespace

// Gives the one shared table, built by the first call. Call it only once main has started: the
// build copies the two vectors of live field names, which are themselves filled during static
// initialisation, and a call from another file's static initialiser could come before that and
// copy empty lists.
const store::EntityClassRules& entity_class_rules() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait for it to finish. After that the table is const and is read without a lock, and
  // references into it hold until the program ends.
  static const store::EntityClassRules rules = build_class_rules();
  return rules;
}

// The map is returned by value, so a caller may keep or change its own without touching the shared
// table. It is asked for anew on each call; a caller with many lookups should hold on to the
// result.
std::map<std::string, EntityScope> entity_scope_table() { return entity_class_rules().scopes(); }

// Reads the array directly, so it neither builds the table nor needs it. The name is taken as
// given, without trimming: "GameSession" is true, "GameSession " with a trailing space is false,
// so pass a name that validate_entity_name has returned. A class can be in this list and in
// another one too, as BehindSquaresGameState is also a live state class.
bool is_live_play_class(std::string_view entity) { return listed(kLivePlayClasses, entity); }

// Checks the form of a name, not whether the class exists: "Foo-1" passes although the table has
// no such entry. Callers must go on with the returned text and not with their own input, because
// the two differ when there was white space around the name.
Result<std::string> validate_entity_name(std::string_view name) {
  std::string_view trimmed = text::trim_white_space(name);
  // Measured after trimming, so 96 characters with two spaces on either side pass, while 97
  // characters without spaces are refused. An empty input and one of white space alone both end
  // here as empty.
  if (trimmed.empty() || trimmed.size() > 96) return fail(std::string(msg::kInvalidEntityName));
  // Goes byte by byte, which is enough because the accepted characters are all ASCII. A letter
  // such as "é" is two bytes in UTF-8, neither of them in the ranges below, so the name is refused
  // at the first.
  for (char c : trimmed) {
    // The ranges are written out because isalnum depends on the locale and is undefined for a
    // negative char. The hyphen is needed for classes such as "team-says-game". Spaces inside the
    // name, dots and slashes are refused, so "Text Round" fails at its fifth character. The first
    // character has no rule of its own: "7" and "-a" pass.
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The same sentence as for a wrong length, so the caller learns that the name is invalid but
    // not which character was at fault.
    if (!ok) return fail(std::string(msg::kInvalidEntityName));
  }
  // Copied into a string because trimmed only points into the caller's text, which may be gone
  // before the result is used.
  return std::string(trimmed);
}

}  // namespace zdz::local_store
