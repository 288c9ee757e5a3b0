// The fixed table of entity classes and their scopes, and the entity name rule.

#include <array>
#include <string_view>

#include "core/text.hpp"
#include "local_store/local_store.hpp"
#include "local_store/messages.hpp"

namespace zdz::local_store {

namespace {

// Rows belong to the show named by their "game_session_id".
constexpr std::array<std::string_view, 66> kPerShowClasses = {
    "AudienceJudgeBallot", "AudienceJudgeSession", "BehindSquaresGameState", "BehindSquaresSession",
    "CarnivalShootoutState", "ChainReactionGame", "CharadeParadeGame", "CluesCatSession", "ConcentrationRound",
    "CorvaLiveSession", "CrowdPulseEvent", "CrowdPulseSession", "FeudGameConfig", "FeudGameState", "GameLog",
    "GameModuleAV", "GameWorkflowState", "GuessPriceGame", "GuessPriceGuess", "GuessPricePlayer",
    "GuessPricePlaylist", "GuessPriceProduct", "GuessPriceRound", "HopperState", "HostControlLease", "HostPairing",
    "HostRemoteCommand", "HostRemoteState", "Message", "MobileRuntimeRoom", "MusicVideoState", "OneLetterGame",
    "PlayerAppBroadcast", "PlayerAppParticipant", "PlayerInputOpportunity", "PlayerInputResponse",
    "PluginGameState", "QLGameState", "RoomSoundLease", "RoundState", "SamplerPad", "ScoreEvent",
    "ScoreboardTheme", "SessionContentEvent", "SessionContentPlay", "SessionDevice", "ShowFlowInstance",
    "SpeedStackAnswer", "SpeedStackDelivery", "SpeedStackGame", "SpinnerGameState", "SpinnerPlaylist",
    "SpinnerSession", "SurveyResponse", "Team", "TeamSaysGame", "TextContact", "TextRound", "TextingSettings",
    "TrophySettings", "ViewerConnectionState", "WebPushSubscription", "charade-parade-game", "one-letter-game",
    "speed-stack-game", "team-says-game"};

// Rows belong to the whole library.
constexpr std::array<std::string_view, 53> kGlobalClasses = {
    "AppSettings", "AppUserProfile", "BehindSquaresPicture", "BumperImage", "BumperSet", "CBPlanningQuota",
    "CluesCatFile", "ConcentrationImportJob", "ConcentrationItem", "ContentCollection", "ContentRating",
    "ContentSource", "ControlSettingsPreset", "ConversionMapping", "CorvaLiveSubscriber", "DesktopAuthHandoff",
    "FeudFile", "GameSession", "InstalledPluginCompiledArtifact", "InstalledPluginPackage",
    "InstalledPluginPackageFile", "MediaAllowancePolicy", "MediaMigrationJob", "MusicPlaylist", "PackQuestionSet",
    "PermissionAudit", "PermissionInvite", "PermissionPolicy", "PluginAuditLog", "PreshowLibrary",
    "ProducerAccount", "ProducerOrganization", "RepAsset", "RepMembership", "SharedMediaItem",
    "ShowHistoryReview", "ShowHistorySnapshot", "ShowLocation", "ShowPreset", "SpinnerPuzzle", "StarterAsset",
    "StarterRelease", "StudioAudit", "StudioGame", "StudioGameVersion", "StudioGrant", "StudioUsage",
    "TrophyImage", "User", "UserFeedback", "UserLevel", "UserTutorialProgress", "WorkshopSourcePart"};

}  // namespace

std::map<std::string, EntityScope> entity_scope_table() {
  std::map<std::string, EntityScope> table;
  for (auto name : kPerShowClasses) table.emplace(name, EntityScope{1});
  // Per show by "game_session_id", or "session_id" when that is missing or empty.
  table.emplace("PackPointsSession", EntityScope{4});
  for (auto name : kGlobalClasses) table.emplace(name, kGlobalScope);
  return table;
}

Result<std::string> validate_entity_name(std::string_view name) {
  std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > 96) return fail(std::string(msg::kInvalidEntityName));
  for (char c : trimmed) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail(std::string(msg::kInvalidEntityName));
  }
  return std::string(trimmed);
}

}  // namespace zdz::local_store
