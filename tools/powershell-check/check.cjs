// Parses every ```powershell block of the given Markdown files (or of README.md and
// docs/*.md under the given folder) with the tree-sitter PowerShell grammar, and
// reports each block that does not parse: its file, its first line, and where the
// parser found the error. A syntax check only: names of commands and parameters are
// not looked up.
//
// usage: node check.cjs REPOSITORY_ROOT | FILE.md...
// Exit status: 0 every block parsed, 1 a block did not, 2 nothing to check or a
// file could not be read, 77 the parser is not installed (npm ci in this folder).
'use strict';

const fs = require('fs');
const path = require('path');

function markdownFiles(args) {
    if (args.length === 1 && fs.statSync(args[0]).isDirectory()) {
        const root = args[0];
        const docs = path.join(root, 'docs');
        const inDocs = fs.existsSync(docs)
            ? fs.readdirSync(docs).filter((name) => name.endsWith('.md')).sort()
                  .map((name) => path.join(docs, name))
            : [];
        return [path.join(root, 'README.md'), ...inDocs];
    }
    return args;
}

// Each fenced block whose info string is "powershell", with the line it starts on.
function powershellBlocks(text) {
    const blocks = [];
    const lines = text.split('\n');
    let current = null;
    lines.forEach((line, index) => {
        const fence = /^(\s*)(```+)\s*(\S*)/.exec(line);
        if (current === null) {
            if (fence && fence[3].toLowerCase() === 'powershell') {
                current = { line: index + 2, fence: fence[2], body: [] };
            } else if (fence) {
                current = { line: index + 2, fence: fence[2], body: null };
            }
        } else if (fence && fence[2].length >= current.fence.length && fence[3] === '') {
            if (current.body !== null) {
                blocks.push({ line: current.line, source: current.body.join('\n') + '\n' });
            }
            current = null;
        } else if (current.body !== null) {
            current.body.push(line);
        }
    });
    return blocks;
}

function errorsIn(node, found) {
    if (node.isError || node.isMissing) {
        found.push(node);
    } else if (node.hasError) {
        for (const child of node.children) {
            errorsIn(child, found);
        }
    }
    return found;
}

async function main() {
    let Parser;
    let Language;
    let grammar;
    try {
        ({ Parser, Language } = require('web-tree-sitter'));
        grammar = require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm');
    } catch (error) {
        console.log(`the PowerShell parser is not installed (npm ci in ${__dirname})`);
        return 77;
    }
    await Parser.init();
    const parser = new Parser();
    parser.setLanguage(await Language.load(grammar));

    const files = markdownFiles(process.argv.slice(2));
    let passed = 0;
    let failed = 0;
    for (const file of files) {
        let text;
        try {
            text = fs.readFileSync(file, 'utf8');
        } catch (error) {
            console.log(`${file}: cannot be read: ${error.message}`);
            return 2;
        }
        for (const block of powershellBlocks(text)) {
            const tree = parser.parse(block.source);
            const errors = errorsIn(tree.rootNode, []);
            if (errors.length === 0) {
                ++passed;
                continue;
            }
            ++failed;
            for (const node of errors) {
                const where = `${file}:${block.line + node.startPosition.row}:` +
                              `${node.startPosition.column + 1}`;
                const what = node.isMissing ? `missing ${node.type}` : 'syntax error';
                console.log(`${where}: ${what} at: ${JSON.stringify(node.text.slice(0, 60))}`);
            }
        }
    }
    if (passed + failed === 0) {
        console.log('no PowerShell block found');
        return 2;
    }
    console.log(`PowerShell blocks: ${passed} passed, ${failed} failed`);
    return failed === 0 ? 0 : 1;
}

main().then((status) => process.exit(status), (error) => {
    console.log(error.stack);
    process.exit(2);
});
