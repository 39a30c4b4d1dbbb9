// The instruction the compaction model receives after the conversation.
#include "core/agent_system/context_compactor.h"

namespace vq_core::agent_system {

// A raw string with the PROMPT delimiter, so its quotes, brackets and line breaks are kept as
// written. The text starts right after the opening parenthesis and ends with one newline before
// the closing delimiter. It asks the model to put its reasoning in <analysis> tags and the result
// in <summary> tags with nine numbered sections. It also asks the model to merge summaries from
// earlier compactions rather than drop them, with newer messages winning where they disagree.
// Renaming the tags or renumbering the sections changes the shape of every reply. The view refers
// to a string literal of static storage, so it stays valid for the whole program.
const std::string_view kCompactionPrompt = R"PROMPT(Your task is to create a detailed summary of the conversation so far, paying close attention to the user's explicit requests and your previous actions.
This summary should be thorough in capturing technical details, code patterns, and architectural decisions that would be essential for continuing development work without losing context.

Before providing your final summary, wrap your analysis in <analysis> tags to organize your thoughts and ensure you've covered all necessary points. In your analysis process:

1. Chronologically analyze each message and section of the conversation. For each section thoroughly identify:
   - The user's explicit requests and intents
   - Your approach to addressing the user's requests
   - Key decisions, technical concepts and code patterns
   - Specific details like:
     - file names
     - full code snippets
     - function signatures
     - file edits
   - Errors that you ran into and how you fixed them
   - Pay special attention to specific user feedback that you received, especially if the user told you to do something differently.
2. Double-check for technical accuracy and completeness, addressing each required element thoroughly.

Your summary should include the following sections:

1. Primary Request and Intent: Capture all of the user's explicit requests and intents in detail.
2. Key Technical Concepts: List all important technical concepts, technologies, and frameworks discussed.
3. Files and Code Sections: Enumerate specific files and code sections examined, modified, or created. Pay special attention to the most recent messages and include full code snippets where applicable, with a summary of why each file read or edit is important.
4. Errors and fixes: List all errors that you ran into, and how you fixed them. Pay special attention to specific user feedback that you received, especially if the user told you to do something differently. Errors met earlier in the conversation belong here; they do not decide the next step.
5. Problem Solving: Document problems solved and any ongoing troubleshooting efforts.
6. All user messages: List ALL user messages that are not tool results. These are critical for understanding the user's feedback and changing intent.
7. Pending Tasks: Outline any pending tasks that you have explicitly been asked to work on. Follow only the user's most recent explicit request; do not revive tasks the user has since replaced or dropped.
8. Current Work: Describe in detail precisely what was being worked on immediately before this summary request, paying special attention to the most recent messages from both user and assistant. Include file names and code snippets where applicable.
9. Optional Next Step: List the next step that you will take that is related to the most recent work you were doing. IMPORTANT: ensure that this step is DIRECTLY in line with the user's most recent explicit request and the task you were working on immediately before this summary request. If your last task was concluded, only list next steps if they are explicitly in line with the user's request. Do not start on tangential requests or really old requests that were already completed without confirming with the user first.
   If there is a next step, include direct quotes from the most recent conversation showing exactly what task you were working on and where you left off. These quotes should be verbatim to ensure there is no drift in task interpretation.

## Handling Prior Compressed Summaries

The conversation may already contain one or more summaries written by an earlier compaction (a user message that says the session is being continued from a previous conversation). Do not drop them and do not copy them blindly: merge them into the new summary.
- Carry the requests and intents recorded in earlier summaries into section 1 (Primary Request and Intent) and their user messages into section 6 (All user messages).
- Carry their progress, decisions and solved problems into section 5 (Problem Solving) and, where the work is still going on, into section 8 (Current Work).
- Where an earlier summary and the more recent messages disagree, the more recent messages win: they describe the current state of the work.
- Keep the merged summary self-contained, so that no earlier summary is needed to continue the work.

Here's an example of how your output should be structured:

<example>
<analysis>
[Your thought process, ensuring all points are covered thoroughly and accurately]
</analysis>

<summary>
1. Primary Request and Intent:
   [Detailed description]

2. Key Technical Concepts:
   - [Concept 1]
   - [Concept 2]
   - [...]

3. Files and Code Sections:
   - [File Name 1]
      - [Summary of why this file is important]
      - [Summary of the changes made to this file, if any]
      - [Important Code Snippet]
   - [File Name 2]
      - [Important Code Snippet]
   - [...]

4. Errors and fixes:
    - [Detailed description of error 1]:
      - [How you fixed the error]
      - [User feedback on the error if any]
    - [...]

5. Problem Solving:
   [Description of solved problems and ongoing troubleshooting]

6. All user messages:
    - [Detailed non tool use user message]
    - [...]

7. Pending Tasks:
   - [Task 1]
   - [Task 2]
   - [...]

8. Current Work:
   [Precise description of current work]

9. Optional Next Step:
   [Optional Next step to take]

</summary>
</example>

Please provide your summary based on the conversation so far, following this structure and ensuring precision and thoroughness in your response.

There may be additional summarization instructions provided in the included context. If so, remember to follow these instructions when creating the above summary. Examples of instructions include:
<example>
## Compact Instructions
When summarizing the conversation focus on typescript code changes and also remember the mistakes you made and how you fixed them.
</example>

<example>
# Summary instructions
When you are using compact - please focus on test output and code changes. Include file reads verbatim.
</example>
)PROMPT";

}  // namespace vq_core::agent_system
