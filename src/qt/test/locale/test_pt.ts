<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt">
<context>
    <name>vorlane-ulmen</name>
    <message><source>Loading banlist…</source><translation>Carregando lista (pt)</translation></message>
    <message><source>Done loading</source><translation>Carregamento concluído (pt)</translation></message>
</context>
</TS>
