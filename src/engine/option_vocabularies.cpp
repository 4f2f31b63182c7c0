/*
 * Holds the marketplace's fixed choice lists as compile-time text, publishes each one as a
 * read-only span, and turns a span into a JSON object when a page needs it. The arrays stay
 * private to this unit, so callers reach them through the spans and nothing changes after
 * start-up. Spelling matters beyond display: OrderFilter lowers an order's value and compares it
 * with the chosen entries as whole texts, so a stray space or a changed word here gives a form
 * that the marketplace's value no longer equals.
 */
#include "engine/option_vocabularies.h"

#include <string>

#include "core/text.h"

namespace tolvane::engine {

namespace {

// The marketplace's own display texts and capitalisation, in its order.
constexpr std::string_view k_work_types[] = {
    "Editing / Proofreading",
    "Writing from scratch",
    "Calculations & Problem solving",
    "Paper feedback",
};
// Related entries do not cover one another. With only "dissertation" chosen, an order of type
// "Dissertation abstract" is still refused, because the filter compares whole texts and not
// beginnings.
constexpr std::string_view k_paper_types[] = {
    "Admission essay",
    "Annotated bibliography",
    "Application letter",
    "Argumentative essay",
    "Article",
    "Article review",
    "Biography",
    "Biology Assignment",
    "Blog writing",
    "Book review",
    "Business plan",
    "Capstone project",
    "Case study",
    "Chemistry Assignment",
    "Cover letter",
    "Course work",
    "Creative writing",
    "Critical thinking",
    "Curriculum vitae",
    "Dissertation",
    "Dissertation abstract",
    "Dissertation chapter",
    "Dissertation conclusion",
    "Dissertation hypothesis",
    "Dissertation introduction",
    "Dissertation methodology",
    "Dissertation proposal",
    "Dissertation results",
    "Dissertation topics",
    "Engineering Assignment",
    "Essay",
    "Exam notes",
    "Geography Assignment",
    "Lab report",
    "Literature review",
    "Math Assignment",
    "Movie review",
    "Multiple choice questions",
    "Online Lecture to Summary",
    "Other",
    "Other Assignment",
    "Personal statement",
    "Physics Assignment",
    "Poster presentation",
    "PowerPoint Presentation",
    "Presentation",
    "Problem solving",
    "Programming Assignment",
    "Question & Answer",
    "Reflective report",
    "Report",
    "Research paper",
    "Research proposal",
    "Resume",
    "Rewriting",
    "Speech",
    "Term paper",
    "Thesis",
    "Thesis proposal",
    "Thesis statement",
    "Typing",
};
// "Other" stands here and among the paper types without a clash, since each list makes its own map
// and is compared with its own field of the order.
constexpr std::string_view k_subjects[] = {
    "Accounting",
    "Advertising",
    "Anthropology",
    "Art & architecture",
    "Astronomy",
    "Aviation",
    "Biology",
    "Business",
    "Chemistry",
    "Classic English literature",
    "Communication",
    "Computer Science",
    "Criminal Justice",
    "Criminal Law",
    "Culture and Ethnic Studies",
    "Design",
    "Ecology",
    "Economics",
    "Education",
    "Engineering",
    "English",
    "Environmental studies",
    "Ethics",
    "Family and consumer science",
    "Film studies",
    "Finance",
    "Financial Management",
    "Geography",
    "Geology",
    "Government",
    "Health Care",
    "History",
    "Homeland Security",
    "Human Resource Management",
    "Human Services",
    "Humanities",
    "Investments",
    "Journalism",
    "Law",
    "Leadership",
    "Linguistics",
    "Literature",
    "Logic",
    "Logistics",
    "Management",
    "Marketing",
    "Mathematics",
    "Media",
    "Medicine",
    "Military science",
    "Music",
    "Nursing",
    "Nutrition",
    "Other",
    "Pharmacology",
    "Philosophy",
    "Physics",
    "Poetry",
    "Political science",
    "Programming",
    "Project Management",
    "Psychology",
    "Public health",
    "Religious studies",
    "Risk Management",
    "Science",
    "Shakespeare studies",
    "Social Work",
    "Sociology",
    "Sports",
    "Statistics",
    "Supply Chain Management",
    "Technology",
    "Theater studies",
    "Theology",
    "Tourism",
    "Women and gender studies",
    "World affairs",
    "World literature",
};
// OrderDetails carries no level and OrderFilter has no check for one, unlike the three lists
// above.
constexpr std::string_view k_levels[] = {
    "Undergraduate",
    "Bachelor",
    "Professional",
};

}  // namespace

// constinit has the compiler prove that the spans are set before any dynamic initialisation runs,
// so another unit's static initialiser can read them. The extern declarations in the header give
// these const objects external linkage.
constinit const std::span<const std::string_view> work_types{k_work_types};
constinit const std::span<const std::string_view> paper_types{k_paper_types};
constinit const std::span<const std::string_view> subjects{k_subjects};
constinit const std::span<const std::string_view> levels{k_levels};

core::Json vocabulary_map(std::span<const std::string_view> vocabulary) {
    // Starting from an object makes an empty vocabulary give {} and not null.
    core::Json map = core::Json::object();
    for (auto entry : vocabulary) {
        // "Editing / Proofreading" becomes the key of "editing / proofreading"; a text listed
        // twice would still give one entry.
        map[std::string(entry)] = core::ascii_lower(entry);
    }
    return map;
}

}  // namespace tolvane::engine
