// Small packages for the tests of the package layer: a document with a
// picture, a thumbnail and a link, written with minizip's writer.
#pragma once

#include "TestSupport.h"

#include <string>
#include <vector>

namespace opc {
namespace test {

inline const char* const relationshipsNamespace = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const char* const documentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";

// A relationships document of these entries, written as given.
inline std::string relationshipsXml(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           entries + "</Relationships>";
}

inline std::string contentTypesWith(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Default Extension=\"png\" ContentType=\"image/png\"/>" +
           entries + "</Types>";
}

// /word/document.xml embeds /word/media/pic.png (rId5) and links outside
// (rId6); the package names the document (rId1) and a thumbnail (rId2);
// the picture has a relationship of its own back to the document.
inline std::vector<ItemSpec> linkedDocument() {
    return {
        item("[Content_Types].xml",
             contentTypesWith(std::string("<Override PartName=\"/word/document.xml\" ContentType=\"") + documentType +
                              "\"/><Override PartName=\"/docProps/thumb.jpeg\" ContentType=\"image/jpeg\"/>")),
        item("_rels/.rels",
             relationshipsXml(
                 "<Relationship Id=\"rId1\" Type=\"http://t/officeDocument\" Target=\"word/document.xml\"/>"
                 "<Relationship Id=\"rId2\" Type=\"http://t/thumbnail\" Target=\"/docProps/thumb.jpeg\"/>")),
        item("word/document.xml", std::string("<w:document xmlns:w=\"w\" xmlns:r=\"") + relationshipsNamespace +
                                      "\"><w:body><w:drawing r:embed=\"rId5\"/><w:p>text</w:p></w:body></w:document>"),
        item("word/_rels/document.xml.rels",
             relationshipsXml("<Relationship Id=\"rId5\" Type=\"http://t/image\" Target=\"media/pic.png\"/>"
                              "<Relationship Id=\"rId6\" Type=\"http://t/hyperlink\" Target=\"http://example.com/\" "
                              "TargetMode=\"External\"/>")),
        item("word/media/pic.png", "PNG bytes"),
        item("word/media/_rels/pic.png.rels",
             relationshipsXml("<Relationship Id=\"rId1\" Type=\"http://t/source\" Target=\"../document.xml\"/>")),
        item("docProps/thumb.jpeg", "JPEG bytes"),
    };
}

} // namespace test
} // namespace opc
