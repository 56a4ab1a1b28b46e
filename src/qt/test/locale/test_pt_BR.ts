<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>vorlane-ulmen</name>
    <message><source>Loading banlist…</source><translation>Carregando lista (pt_BR)</translation></message>
</context>
</TS>
