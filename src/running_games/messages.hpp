/*
 * Supplies the fixed texts that running-game functions hand back to the user, mostly by copying
 * one into a std::string and returning it through fail. The views are inline constexpr, so every
 * source that includes them shares one definition. Entries given to last_error_sentence end
 * without a full stop, because a system error goes with them. Entries with braces are format
 * strings, and their placeholders must fit the arguments at the call. A few values are more than
 * wording: one is compared with display providers and another is the start of a label, so changing
 * them changes behaviour.
 */
#pragma once
// Sentences of the running games. They name Windows where the system's own words do.

#include <string_view>

namespace zdz::running_games::messages {

// callers and the session
inline constexpr std::string_view kProducerOnly = "Open the running game from the show computer.";
inline constexpr std::string_view kViewerOnly = "Open the Corva Viewer.";
inline constexpr std::string_view kViewOnly = "Open the show's local Corva Viewer.";
inline constexpr std::string_view kLockFailed = "Restart Corva to reconnect the running game.";
inline constexpr std::string_view kDisconnected =
    "The running game is disconnected. Reconnect it in Producer.";

// window operations
inline constexpr std::string_view kNoDisplay =
    "Windows could not identify the display containing the game window.";
inline constexpr std::string_view kControlsUnavailable = "The game control window is no longer available.";
inline constexpr std::string_view kStackingFailed =
    "Windows could not change the stacking order of the game's controls.";
inline constexpr std::string_view kRestoreFailed = "Windows could not restore the game's original position.";
inline constexpr std::string_view kViewerPriorityFailed =
    "Windows could not change the Corva Viewer's priority over the local game.";
inline constexpr std::string_view kViewerClosed = "The Corva Viewer has closed.";

// enumeration and connect
inline constexpr std::string_view kListFailed = "Windows could not list the open games.";
// Returned when windows are listed for a connected game whose controls have gone; placing such
// controls answers with kControlsClosed instead.
inline constexpr std::string_view kGameClosed = "The connected game has closed.";
inline constexpr std::string_view kRefreshWindows =
    "Refresh the open windows and choose the game's controls.";
// The window was valid when it was listed but no longer is when connect_running_window checks it.
inline constexpr std::string_view kClosedBeforeConnect = "The game closed before Corva could connect.";
// A title of blanks also leads here. The listing without a game id already leaves such windows
// out.
inline constexpr std::string_view kChooseTitled = "Choose the game's titled control window.";
// Not a whole text: list_game_windows appends the class name and the closing bracket, so the open
// bracket must stay.
inline constexpr std::string_view kUntitledPrefix = "Untitled window (";

// audience and outputs
inline constexpr std::string_view kChooseSeparate =
    "Choose a separate, visible audience window from the connected game.";
inline constexpr std::string_view kRefreshAudience =
    "Refresh the game's windows and select the audience screen.";
inline constexpr std::string_view kChooseVirtualDisplay = "Choose the connected Corva virtual display.";
inline constexpr std::string_view kNoWindowOnDisplay =
    "Turn on the game's audience screen and select the Corva display in its Screen menu.";
inline constexpr std::string_view kSeveralOnDisplay =
    "Several game windows are on that display. Choose the audience window to confirm which one to show.";
inline constexpr std::string_view kSelectAudience = "Select the game's audience output in Producer.";
inline constexpr std::string_view kAudienceLost =
    "The selected audience window closed, moved displays, or was minimized. Check the game's output in "
    "Producer.";
inline constexpr std::string_view kSelectViewerOutput = "Select an enabled Corva Viewer output.";
inline constexpr std::string_view kOutputEnded = "The game's audience output has ended.";
// Unlike its neighbours this is a hyphenated identifier and not a sentence, so it should not be
// edited as wording.
inline constexpr std::string_view kOutputEvent = "corva-running-output";

// parking
inline constexpr std::string_view kShowOnViewerFirst = "Show this game on the Corva Viewer first.";
inline constexpr std::string_view kParkNeedsOneViewer =
    "Park the audience window using Direct audience window with one Corva Viewer selected.";
inline constexpr std::string_view kWaitForViewer =
    "Wait for the Corva Viewer to show the game, then try again.";
inline constexpr std::string_view kRestoreViewerFirst =
    "Restore the selected Corva Viewer and game audience window first.";
inline constexpr std::string_view kViewerNotLocated = "Windows could not locate the selected Corva Viewer.";
inline constexpr std::string_view kAudienceDidNotMove =
    "The game did not move its audience window. Choose the Viewer display in the game's Screen menu.";

// controls placement
inline constexpr std::string_view kControlsClosed = "The game's controls closed. Reconnect the running game.";
// Given by the second check in position_game_controls, when the window vanished after its
// placement was captured.
inline constexpr std::string_view kControlWindowClosed =
    "The game control window has closed. Reconnect the running game.";
// Seen only if the Producer is minimized or hidden between the two checks of one placement; when
// it is so from the start, no error is raised.
inline constexpr std::string_view kRestoreProducer = "Restore the Corva Producer window.";
// Covers both a failed size query and a client area with no width or height.
inline constexpr std::string_view kSurfaceNotVisible = "The game surface is not visible.";
// Covers numbers that are not finite, an empty board and a scale outside 0.25 to 8.
inline constexpr std::string_view kBoardUnavailable = "The game board dimensions are unavailable.";
// Applies only when a viewport was passed along with the board; without one, the scale alone is
// used.
inline constexpr std::string_view kViewportUnavailable = "The Viewer viewport dimensions are unavailable.";
// Fewer than 2 pixels of the board remain in width or height after clamping to the client area.
inline constexpr std::string_view kBoardOutside = "The game board is outside the visible window.";
// The board's rectangle was valid, but its corner could not be converted to screen coordinates.
inline constexpr std::string_view kBoardPositionUnavailable = "The Producer board position is unavailable.";
// Windows does not let a process reposition the windows of one running at a higher integrity
// level, hence the advice about privileges.
inline constexpr std::string_view kPositionRefused =
    "Windows could not position these controls. Run the game and Corva at the same privilege level.";

// thumbnails
inline constexpr std::string_view kPreviewFirst =
    "Preview the game output in Producer and choose Show on Corva Viewer.";
inline constexpr std::string_view kOpenAudienceFirst = "Open the audience window in the game first.";
inline constexpr std::string_view kAudienceClosedOrMinimized =
    "The audience window closed or is minimized. Reopen it in the game.";
// Needs one integer argument, printed as eight lower-case hex digits with leading zeros: 5 becomes
// 0x00000005. The virtual display sentences use upper case.
inline constexpr std::string_view kConnectViewerFailed =
    "Windows could not connect this local Viewer to the game (0x{:08x}).";
inline constexpr std::string_view kNoAudienceImage = "The game has no audience image available.";
inline constexpr std::string_view kAudienceNotMeasured =
    "Windows could not measure the game's audience window.";
inline constexpr std::string_view kNoVisibleClientArea =
    "The game's audience window has no visible client area.";
inline constexpr std::string_view kPresentFailed =
    "Windows could not present the audience window (0x{:08x}).";

// profiles and launch
inline constexpr std::string_view kChooseSavedGame = "Choose a game saved on this computer.";
inline constexpr std::string_view kCannotIdentify = "Windows could not identify this game.";
inline constexpr std::string_view kProgramNotLocated = "The game's installed program could not be located.";
inline constexpr std::string_view kGameMoved = "This game has moved. Connect it again on this computer.";
inline constexpr std::string_view kLaunchLockFailed = "Restart Corva to open a saved game.";
inline constexpr std::string_view kSeveralCopies =
    "Several copies are open. Choose the control window under Connect My Game.";
// The braces take the reason, so this must go through formatting and not be shown as it stands.
inline constexpr std::string_view kCannotOpenSaved = "Windows could not open the saved game: {}";
inline constexpr std::string_view kControlWindowTimeout =
    "The saved control window did not appear. Open Connect My Game and select the game's controls.";

// game display
inline constexpr std::string_view kVirtualDisplayProvider = "Virtual Display Driver";
// The disable guard does not look for this provider, so outputs under this name neither block a
// switch nor appear in its list of names.
inline constexpr std::string_view kAmyuniProvider = "Amyuni USB Mobile Monitor";
inline constexpr std::string_view kStatusCaller = "Use the show computer to inspect game outputs.";
inline constexpr std::string_view kDeviceManagerCaller =
    "Open Device Manager from Local Game on the show computer.";
// Ends without a full stop, like the other texts that are completed with an error.
inline constexpr std::string_view kLocateDeviceManager = "Could not locate Windows Device Manager";
inline constexpr std::string_view kOpenDeviceManager = "Windows could not open Device Manager";
inline constexpr std::string_view kEnumerateAdapters = "Could not enumerate existing display adapters";
inline constexpr std::string_view kInspectAdapters = "Could not inspect existing display adapters";
// Upper-case X prints the digits A to F as capitals, so 0xe0000242 would appear as 0xE0000242.
inline constexpr std::string_view kInspectVirtualDisplay =
    "Windows could not inspect the virtual display (0x{:08X}).";
inline constexpr std::string_view kLocateCorva = "Windows could not locate Corva.";
// A system without the virtual display driver.
inline constexpr std::string_view kNoVirtualDisplayDriver =
    "The virtual display driver is not available on this system.";
inline constexpr std::string_view kNoDeviceManager = "Device Manager is not available on this system.";

// switching the game display
inline constexpr std::string_view kSwitchCaller =
    "Use Local Game on the show computer to change the virtual display.";
// Can come from the guard at two moments: when it is called on its own, and again in change_device
// just before the device is disabled, as the primary display may have changed in between.
inline constexpr std::string_view kChoosePrimary =
    "Choose a different primary display in Windows before disabling the virtual display.";
// Returned when the live output game's audience is on one of the named displays, whether that is
// known from the stored name or from the window.
inline constexpr std::string_view kStopAudienceOutput =
    "Stop the Local Game audience output before disabling the virtual display.";
inline constexpr std::string_view kMoveOurWindows =
    "Move Producer and the Corva Viewer to another display before disabling the virtual display.";
// Refuses a switch before elevation when the adapter is neither plainly enabled nor plainly
// disabled; kExactlyOneAdapter and kNeedsAttention come from the later work on the device.
inline constexpr std::string_view kNoHealthyAdapter =
    "Corva could not find one healthy bundled virtual display adapter. Check Display adapters in Device "
    "Manager.";
// One sentence for every nonzero exit code. set_virtual_display_enabled shows its precise reason
// in a message box of its own.
inline constexpr std::string_view kDisplayNotChanged =
    "Windows did not change the virtual display. Check the adapter in Device Manager.";
// The elevated run reported success, yet the state read afterwards is not the requested one.
inline constexpr std::string_view kChangedAgain =
    "The adapter changed again before Windows could report the requested state. Refresh display status.";
// This and the next two match the ways an elevated run can end without an exit code: declined, the
// wait failed, or no code could be read.
inline constexpr std::string_view kNotApproved = "Windows did not approve the virtual display request";
inline constexpr std::string_view kNoCompletion =
    "Windows could not report whether the display request completed";
inline constexpr std::string_view kNoRequestResult = "Windows could not read the display request result";
// Checked after driver support and before the setup mutex, so a run without rights never takes the
// mutex.
inline constexpr std::string_view kAdministratorToChange =
    "Windows administrator approval is required to change the virtual display.";
// The mutex itself failed, and the system error is added. kAnotherChange means instead that it is
// held elsewhere.
inline constexpr std::string_view kCoordinateSetup = "Could not coordinate display setup";
inline constexpr std::string_view kAnotherChange = "Another virtual display change is running.";
inline constexpr std::string_view kExactlyOneAdapter =
    "Corva needs exactly one bundled virtual display adapter. Check Display adapters in Device Manager.";
// Reported only if the adapter is not already in the wanted state, and before any device call.
inline constexpr std::string_view kNeedsAttention = "The virtual display needs attention in Device Manager.";
// Filled with the code that enabling or disabling returned, whenever that is not the success
// value.
inline constexpr std::string_view kCouldNotChange =
    "Windows could not change the virtual display (0x{:08X}).";
// The device call succeeded, but none of the polling reads showed the wanted state. The change is
// not undone, so it may still take effect later.
inline constexpr std::string_view kNotConfirmed =
    "Windows did not confirm the requested virtual display state. Check Device Manager.";
inline constexpr std::string_view kSwitchBoxTitle = "Corva Virtual Display";

// driver setup
inline constexpr std::string_view kSetupCaller = "Start display setup on the show computer.";
inline constexpr std::string_view kDriverResourceMissing =
    "The driver resource is missing. Reinstall Corva with its Windows installer.";
// Adjacent literals are joined without a gap, so the space before each break must stay inside the
// quotes.
inline constexpr std::string_view kSetupFailed =
    "Windows did not install the virtual display. The setup dialog explains why. You can still choose the "
    "game's "
    "audience window.";
inline constexpr std::string_view kAdministratorToInstall =
    "Administrator approval is required to install this Windows display driver.";
inline constexpr std::string_view kAlreadyInstalled =
    "The display adapter is already installed. In Windows Display settings, extend the desktop to its "
    "screen, then "
    "refresh the game outputs in Corva.";
// A package description the system gives that is not one.
inline constexpr std::string_view kPackageDescriptionInvalid =
    "The virtual display driver package description is not valid.";
// Ends in a colon and a space because it is a lead-in for further text.
inline constexpr std::string_view kOpenPackage = "Open bundled display driver: ";
inline constexpr std::string_view kIntegrityFailed = "Bundled display driver integrity check failed.";
inline constexpr std::string_view kLocateWindowsFolder = "Could not locate the Windows directory";
inline constexpr std::string_view kStagingAcl = "Could not create a private driver staging ACL";
inline constexpr std::string_view kStagingFolder = "Could not create the private driver staging folder";
// Takes one argument, the item that did not match.
inline constexpr std::string_view kManifestMismatch = "Driver signature manifest mismatch for {}.";
inline constexpr std::string_view kStageRefused = "Windows refused to stage the signed display driver";
inline constexpr std::string_view kPublisherApproval =
    "Windows requires one-time operator confirmation of the signed display driver publisher";
// Begins with the full stop that kPublisherApproval lacks, so it can close that sentence. The
// first code is fixed text; only the second is filled in, in lower-case hex.
inline constexpr std::string_view kPublisherApprovalTail =
    ". SetupAPI trust code 0xe0000242; staging return 0x{:08x}.";
inline constexpr std::string_view kPrepareDevice = "Could not prepare the display device";
inline constexpr std::string_view kCreateAdapter = "Could not create the new virtual display adapter";
inline constexpr std::string_view kIdentifyAdapter = "Could not identify the new virtual display adapter";
inline constexpr std::string_view kDeviceDeclined = "Windows declined the new display device";
inline constexpr std::string_view kBindFailed = "Windows could not bind the signed virtual display driver";
inline constexpr std::string_view kRollbackFailed = "Windows could not roll back the new adapter";
inline constexpr std::string_view kInstalledRestart =
    "Windows installed the adapter and requested a restart.";
inline constexpr std::string_view kInstalled =
    "Windows installed the virtual display adapter. If the output is missing, extend the desktop to it in "
    "Windows "
    "Display settings, then refresh game outputs in Corva.";
inline constexpr std::string_view kSetupBoxTitle = "Corva Viewer display setup";

}  // namespace zdz::running_games::messages
