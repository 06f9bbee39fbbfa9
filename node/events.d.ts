// The events of watchdog-sidecar, generated from watchdog-event.schema.json by
// scripts/generate-types.js. Do not edit: change the schema and generate again.

/**
 * One line of the sidecar's standard output: a compact JSON object naming the kind of event and carrying its data. Every line is exactly one such object followed by a line feed.
 */
export type WatchdogEvent =
  | ScreenShareDetected
  | VmDetected
  | SuspiciousProcessDetected
  | StealthOverlayDetected
  | Heartbeat
  | ErrorEvent
  | Coverage
  | AudioCaptureDetected;

/**
 * A process reads the screen: a capture of the screen by anyone but the host, and when it ends.
 */
export interface ScreenShareDetected {
  event: "screen_share_detected";
  payload: ScreenSharePayload;
}
/**
 * A process reads the screen: a capture of the screen by anyone but the host. Reported with is_active true when first seen, then at most once a minute while it lasts; with is_active false once, when it has ended.
 */
export interface ScreenSharePayload {
  /**
   * True while the capture lasts; false once, when it has ended.
   */
  is_active: boolean;
  /**
   * "pipewire_screencast": a link out of a screen the compositor publishes in the user's PipeWire session; "x11_capture": reads of the X screen.
   */
  method: string;
  /**
   * The process that reads the screen: the pid PipeWire vouches for, or, when the desktop portal opened the reader's connection, the process that holds it (socket diagnostics); 0 when none can be named.
   */
  pid: number;
  /**
   * The process's name from the process table; the client's own name for itself when the process is not in the table.
   */
  name: string;
  /**
   * The process's program file; null when it cannot be read.
   */
  exe: string | null;
  /**
   * False when the pid is only the client's own word (the reason then says so).
   */
  pid_verified: boolean;
  /**
   * A sentence such as "reads the screen published by gnome-shell (PipeWire node 57)".
   */
  reason: string;
}
/**
 * The machine looks like a virtual machine.
 */
export interface VmDetected {
  event: "vm_detected";
  payload: VmPayload;
}
/**
 * The machine looks like a virtual machine. Reported when first seen, then at most once a minute while it stays true.
 */
export interface VmPayload {
  /**
   * Always true on Linux: a machine without indicators produces no event.
   */
  is_vm: boolean;
  /**
   * Confidence of the judgement, 0.8 on Linux whatever the number of indicators.
   */
  confidence: number | null;
  /**
   * What gave the machine away, in probe order: "cpuid_hypervisor", "mac_oui_vmware", "mac_oui_vbox", "mac_oui_parallels", "dmi_product:<product name>", "dmi_vendor:<vendor>".
   */
  indicators: string[];
}
/**
 * A running process or thread whose name marks it as a debugger, packet analyser, screen recorder, conferencing, media or VM guest tool; or, with the name "self", a tracer attached to the sidecar.
 */
export interface SuspiciousProcessDetected {
  event: "suspicious_process_detected";
  payload: SuspiciousProcessPayload;
}
/**
 * A running tool of a suspicious kind, or a tracer attached to the sidecar itself (name "self"). Each process name is reported at most once a minute.
 */
export interface SuspiciousProcessPayload {
  /**
   * Identifier of the process or thread (the sidecar's own for a tracer).
   */
  pid: number;
  /**
   * Its process name as the kernel gives it, in its own letter case; "self" for a tracer attached to the sidecar.
   */
  name: string;
  /**
   * The category: "Debugger", "Packet Analyzer", "Screen Recorder", "Conferencing Tool", "Media Tool", "VM Tool", "Parallels Tools", or "Process is being traced (status/TracerPid)" for a tracer.
   */
  reason: string;
}
/**
 * A running AI interview-assistant program, matched on its name, executable path or arguments.
 */
export interface StealthOverlayDetected {
  event: "stealth_overlay_detected";
  payload: StealthOverlayPayload;
}
/**
 * A running AI interview-assistant program, found by its name, executable path or command line. Each process name is reported at most once a minute.
 */
export interface StealthOverlayPayload {
  /**
   * Severity of the finding: "high", or "medium" for an overlay window that is neither click-through nor translucent, or is transient.
   */
  severity: string;
  /**
   * Process name of the program, in its own letter case; for a window, its owner's (else the window's WM_CLASS class, else "unknown").
   */
  owner_name: string;
  /**
   * Its process or thread identifier; for a window, its owner's as the X server knows it (0 when it cannot tell).
   */
  owner_pid: number;
  /**
   * Application bundle identifier, when known; null on Linux.
   */
  bundle_id: string | null;
  /**
   * Stacking layer of the overlay window: 2 override-redirect, 1 always on top, 0 otherwise (and for a process found by name).
   */
  window_layer: number;
  /**
   * Opacity of that window, from 0 to 1; 1.0 when it sets none, and for a process found by name.
   */
  window_alpha: number | null;
  /**
   * What matched: "denylist" (a process's name, program or command line) or "window_rule" (an overlay window).
   */
  matched_list: string;
  /**
   * Whether the window is excluded from screen capture; always false on Linux, where X11 has no such thing.
   */
  capture_excluded: boolean;
  /**
   * How it was found: "process_name" or "x11_window".
   */
  method: string;
  /**
   * Human-readable reason: the process's name between single quotes, or what makes the window an overlay.
   */
  reason: string;
  /**
   * For a window, "x11" or "xwayland"; null for a process found by name.
   */
  os_note: string | null;
}
/**
 * The sidecar is alive.
 */
export interface Heartbeat {
  event: "heartbeat";
  payload: HeartbeatPayload;
}
/**
 * The sidecar is alive. Sent on the first poll and then about every 5 seconds while nothing else is reported.
 */
export interface HeartbeatPayload {
  /**
   * Wall-clock time in whole milliseconds since the Unix epoch (0 if the clock reads before it).
   */
  timestamp: number;
}
/**
 * A failure message. Part of the format; the Linux sidecar does not produce it.
 */
export interface ErrorEvent {
  event: "error";
  /**
   * A message about a failure. Part of the format; the Linux sidecar does not produce it.
   */
  payload: string;
}
/**
 * What the sidecar can see beyond the process table. Written on the first poll and whenever it changes, at most once in 5 seconds.
 */
export interface Coverage {
  event: "coverage";
  payload: CoveragePayload;
}
/**
 * What the sidecar sees of windows: "x11" (the X display's windows), "xwayland" (only the X clients of a Wayland session), or "none"; and of audio: "pipewire" (the user's PipeWire session), "pulseaudio" (a PulseAudio daemon) or "none"; and of the screen: "x11" (reads of the X server's screen), "pipewire" (screen captures in the user's PipeWire session), "x11+pipewire" or "none"; each with why it sees none.
 */
export interface CoveragePayload {
  /**
   * "x11", "xwayland" or "none".
   */
  windows: "x11" | "xwayland" | "none";
  /**
   * Why no window is seen (no display, a display over the network, the socket unreachable, authorisation refused, the server not answering, the connection lost), then, while the user's other displays are followed too, "also following X display :N, ..."; null while windows are seen and no other display is followed.
   */
  windows_reason: string | null;
  /**
   * "pipewire" (the user's PipeWire session), "pulseaudio" (a PulseAudio daemon, where the session runs no PipeWire) or "none".
   */
  audio: "pipewire" | "pulseaudio" | "none";
  /**
   * Why no audio is seen (XDG_RUNTIME_DIR not set, no PipeWire socket, a PulseAudio server without PipeWire, the daemon not running, refusing, not answering, or the connection lost), then, while the user's other audio daemons are followed too, "also following ..."; null while audio is seen and no other daemon is followed.
   */
  audio_reason: string | null;
  /**
   * "x11" (reads of the X server's screen, recorded by the server), "pipewire" (screen captures in the user's PipeWire session), "x11+pipewire" (both) or "none".
   */
  screen: "x11" | "pipewire" | "x11+pipewire" | "none";
  /**
   * Why no screen capture can be seen, for each way: "X11: " with why the X server's reads are not recorded (no display, the server without the RECORD extension or refusing it, not answering, the connection lost), then "; PipeWire: " with why the PipeWire session is not seen, as for audio, then, while the user's other servers are followed too, "also following ..."; null while one can and no other server is followed.
   */
  screen_reason: string | null;
}
/**
 * A process records what the speakers play: a capture of the audio output (a sink's monitor, a playing stream, or a source remapped from a monitor) in the user's PipeWire session, whatever the program is called. Gate key "audio:" followed by the pid: once a minute for each.
 */
export interface AudioCaptureDetected {
  event: "audio_capture_detected";
  payload: AudioCapturePayload;
}
/**
 * Who records the audio output, and how.
 */
export interface AudioCapturePayload {
  /**
   * The recording process: the pid PipeWire vouches for (a native client), or the pid a PulseAudio-protocol client gave, checked against the processes connected to the pulse socket; 0 when none can be named.
   */
  pid: number;
  /**
   * The process's name from the process table; the client's own name for itself when the process is not in the table.
   */
  name: string;
  /**
   * The process's program file; null when it cannot be read.
   */
  exe: string | null;
  /**
   * "sink_monitor": a link out of a sink's monitor; "playback_stream": a playing stream linked into a node that an ordinary client owns; "remapped_monitor": a source that an audio daemon's loopback fills from a monitor.
   */
  captures: "sink_monitor" | "playback_stream" | "remapped_monitor";
  /**
   * False when the pid is the client's own word that the sidecar could not confirm (the reason then says so).
   */
  pid_verified: boolean;
  /**
   * A sentence such as "records the audio output (monitor of 'Built-in Audio Analog Stereo')".
   */
  reason: string;
}
