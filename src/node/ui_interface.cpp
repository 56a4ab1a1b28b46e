/*
 * Emits start-up errors and warnings on the process-wide message box signal, and supplies the
 * console handlers that print or log what such signals carry. The ShowInit functions only emit, so
 * where the text ends up depends on the connected handlers. The question handler goes through the
 * message box one, and both answer false.
 */
#include <node/ui_interface.h>

#include <util/logging.h>
#include <util/tinyformat.h>

#include <cstdio>

NodeUiSignals& g_node_ui_signals = *new NodeUiSignals{};

bool ShowInitError(const bilingual_str& message)
{
    // Logging is the console handler's job: logging here too would write every start-up error
    // twice, since that handler stays connected for the whole run.
    g_node_ui_signals.ThreadSafeMessageBox(message, "", NodeUiSignals::MSG_ERROR);
    // The handlers' answer is dropped; the constant false lets a failing bool function end with a
    // return of this call.
    return false;
}

bool ShowInitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details)
{
    if (details.empty()) return ShowInitError(message);
    std::string lines;
    // The separator goes in front of a line once text has been gathered, so details "a" and "b"
    // give "a\nb" with no newline at the end.
    for (const std::string& line : details) lines += (lines.empty() ? "" : "\n") + line;
    return ShowInitError(message + Untranslated(":\n" + lines));
}

void ShowInitWarning(const bilingual_str& message)
{
    g_node_ui_signals.ThreadSafeMessageBox(message, "", NodeUiSignals::MSG_WARNING);
}

bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style)
{
    const bool secure{(style & NodeUiSignals::SECURE) != 0};
    std::string text;
    // The error bit is tested first, so a style with both icon bits counts as an error, here and
    // in the choice of log level below.
    if (style & NodeUiSignals::ICON_ERROR) {
        text = "Error: ";
    } else if (style & NodeUiSignals::ICON_WARNING) {
        text = "Warning: ";
    } else {
        text = "Information: ";
    }
    // A caption that repeats the kind ("Error" on an error) would read "Error: Error: ...".
    if (!caption.empty() && text != caption + ": ") text += caption + ": ";
    // On an error, the caption "Wallet" gives "Error: Wallet: " before the message, and the
    // caption "Error" just "Error: ".
    text += message.original;

    if (!secure) {
        if (style & NodeUiSignals::ICON_ERROR) {
            LogError("%s\n", text);
        } else if (style & NodeUiSignals::ICON_WARNING) {
            LogWarning("%s\n", text);
        } else {
            LogInfo("%s\n", text);
        }
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
}

bool noui_ThreadSafeQuestion(const bilingual_str& /*ignored_interactive_message*/, const std::string& message,
                             const std::string& caption, unsigned int style)
{
    return noui_ThreadSafeMessageBox(Untranslated(message), caption, style);
}

void noui_InitMessage(const std::string& message)
{
    LogInfo("init message: %s\n", message);
}
